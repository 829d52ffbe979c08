#include "mainwindow.h"
#include "ui_mainwindow.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

namespace {

bool sameRelease(const std::optional<SignedRelease> &a, const std::optional<SignedRelease> &b)
{
    if (!a || !b)
        return !a && !b;
    return a->version == b->version && a->size == b->size && a->sha256 == b->sha256;
}

} // namespace

void MainWindow::startDownload()
{
    if (!seams.packagePublicKeys.isEmpty() && !signedRelease) {
        // Nothing is fetched that no signed document names: ask for one again instead.
        if (!versionCheckOutstanding())
            startVersionCheck();
        return;
    }
    const std::optional<SignedRelease> release = seams.packagePublicKeys.isEmpty() ? std::nullopt : signedRelease;
    // Checked again at each Install: the stick may have been written since.
    const QString refusal = release ? rollbackRefusal(*release) : QString();
    if (!refusal.isEmpty()) {
        ui->progress_label->setText(refusal);
        return;
    }
    downloadRetries = 0;
    downloadTooLong = false;
    ui->progress_label->setText(QStringLiteral("Downloading..."));
    ui->pushButton->setText(QStringLiteral("Cancel"));

    // The signed package already downloaded for an installation that did not finish is
    // used again once it has been read through and found to be the same.
    if (release && completePackage && sameRelease(completePackage, release)) {
        downloadRelease = release;
        startPackageCheck();
        return;
    }
    completePackage.reset();

    // The part downloaded before a cancel or a failure is kept while the file is still
    // ours (open since it was created) and belongs to this release.
    const bool goOn = downloadFile.isOpen() && !downloadWriteFailed && downloadReceived > 0
            && !partialDownload.validator.isEmpty() && partialDownload.version == onlineVersion
            && sameRelease(downloadRelease, release);
    downloadRelease = release;
    if (!goOn) {
        downloadHash.reset();
        downloadReceived = 0;
        partialDownload = PartialDownload();
        if (downloadFile.isOpen())
            downloadFile.close();
        downloadFile.setFileName(QStandardPaths::writableLocation(QStandardPaths::TempLocation)
                                 + QStringLiteral("/temp.zip"));
        qDebug() << "temp file:" << downloadFile.fileName();
        // Whatever sits at the path goes (a planted link is removed, not followed), and the
        // file is created anew exclusively, so the package never lands anywhere else.
        QFile::remove(downloadFile.fileName());
        downloadWriteFailed = !downloadFile.open(QIODevice::WriteOnly | QIODevice::NewOnly);
    } else {
        qDebug().noquote() << QStringLiteral("download goes on from byte %1").arg(downloadReceived);
    }
    requestPackage();
}

void MainWindow::requestPackage()
{
    if (!proxyKnown) {
        whenProxyKnown([this] { requestPackage(); });
        return;
    }
    const QString name = QStringLiteral("DUNO_%1.zip").arg(onlineVersion);
    QNetworkRequest request =
        downloadRequest(QStringLiteral("duno/") + QString::fromLatin1(QUrl::toPercentEncoding(name)));
    if (downloadReceived > 0 && partialDownload.validator.isEmpty())
        restartPackageFile();
    if (downloadReceived > 0) {
        // Only the rest, and only if the host still has the same package; otherwise it
        // sends the whole one.
        request.setRawHeader("Range", "bytes=" + QByteArray::number(downloadReceived) + '-');
        request.setRawHeader("If-Range", partialDownload.validator);
    }
    replyOffset = downloadReceived;
    replyState = ReplyState::Unseen;
    currentReply = networkManager->get(request);
    connect(currentReply, &QNetworkReply::downloadProgress, this, &MainWindow::downloadProgress);
    // Qt sends downloadProgress only every so often; the bytes are taken as they arrive,
    // and the bounded buffer makes the server wait for the disk instead of the package
    // piling up in memory.
    currentReply->setReadBufferSize(downloadBufferSize);
    QNetworkReply *const reply = currentReply;
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] {
        // Taken in large pieces: every read and every write of a small one costs a
        // wake-up of the network thread and a system call. Half the buffer leaves the
        // server room to go on sending meanwhile.
        if (reply->bytesAvailable() >= downloadBufferSize / 2)
            writeReceived(reply);
    });
}

// Empties the temporary file for a package that starts again from its first byte.
void MainWindow::restartPackageFile()
{
    if (downloadFile.isOpen() && !(downloadFile.resize(0) && downloadFile.seek(0)))
        downloadWriteFailed = true;
    downloadHash.reset();
    downloadReceived = 0;
    replyOffset = 0;
    ui->progressBar->setValue(0);
}

// The part written cannot be continued: the whole package is asked for, at once.
void MainWindow::startPackageOver()
{
    partialDownload.validator.clear();
    restartPackageFile();
    requestPackage();
}

// Decides, once per reply and before any of its body is written, what the reply is: the
// whole package, the rest of the part already written, or no package at all.
bool MainWindow::takesPackageBody(QNetworkReply *reply)
{
    if (replyState != ReplyState::Unseen)
        return replyState == ReplyState::Body;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 206) {
        qint64 first = 0, last = 0, total = 0;
        const bool range = parseContentRange(reply->rawHeader("Content-Range"), &first, &last, &total);
        if (range && first == replyOffset && last == total - 1
            && (partialDownload.total < 0 || total == partialDownload.total)) {
            partialDownload.total = total;
            replyState = ReplyState::Body;
            return true;
        }
        // Not the rest of what was written: nothing of it is spliced on.
        qWarning().noquote() << "download: the host sent another range than the one asked for, starting over";
        replyState = ReplyState::Restart;
        return false;
    }
    if (status / 100 != 2) {
        replyState = ReplyState::NoBody; // an error page is no part of the package
        return false;
    }
    if (replyOffset > 0) {
        // The host sends the whole package: it changed, or takes no ranges.
        qDebug() << "download: the host sends the whole package, starting over";
        restartPackageFile();
    }
    partialDownload.version = onlineVersion;
    partialDownload.validator = resumeValidator(reply->rawHeader("ETag"), reply->rawHeader("Last-Modified"));
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    partialDownload.total = length.isValid() ? length.toLongLong() : -1;
    replyState = ReplyState::Body;
    return true;
}

void MainWindow::downloadProgress(qint64 read, qint64 total)
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (reply && !takesPackageBody(reply)) {
        drainReply(reply);
        return;
    }
    // A ranged reply counts from where it started.
    if (total > 0)
        total += replyOffset;
    read += replyOffset;
    if (downloadRelease) {
        // A host announcing more than the signed size is not waited for.
        if (reply && exceedsSignedSize(total - downloadReceived)) {
            stopOversizedDownload(reply);
            return;
        }
        // The signed size stands in where the host sends no length.
        if (total <= 0)
            total = downloadRelease->size;
    }
    // An unknown (-1) or zero total leaves the bar where it is.
    if (total > 0)
        ui->progressBar->setValue(int(read * 100 / total));

    if (reply)
        writeReceived(reply);
}

// True, and said in the log, when bytes more would go past the signed size.
bool MainWindow::exceedsSignedSize(qint64 bytes) const
{
    if (!downloadRelease || bytes <= downloadRelease->size - downloadReceived)
        return false;
    qWarning().noquote() << QStringLiteral("package refused: the host sends more than the signed %1 bytes")
                                .arg(downloadRelease->size);
    return true;
}

void MainWindow::stopOversizedDownload(QNetworkReply *reply)
{
    // Ends as a failed download: "Error at download", the partial file removed. What the
    // reply still reports on its way out is not looked at again, and a reply that had all
    // its bytes already, which finishes without error all the same, ends so through the flag.
    disconnect(reply, nullptr, this, nullptr);
    downloadWriteFailed = true;
    downloadTooLong = true;
    reply->abort();
}

// Reads what a reply holds without keeping it, so a body that is not the package's
// does not fill the read buffer.
void MainWindow::drainReply(QNetworkReply *reply)
{
    reply->readAll();
    if (replyState == ReplyState::Restart)
        reply->abort();
}

void MainWindow::writeReceived(QNetworkReply *reply)
{
    if (!takesPackageBody(reply)) {
        drainReply(reply);
        return;
    }
    const QByteArray data = reply->readAll();
    if (data.isEmpty())
        return;
    if (exceedsSignedSize(data.size())) {
        stopOversizedDownload(reply);
        return;
    }
    qDebug() << "written bytes:" << data.size();
    if (downloadWriteFailed || downloadFile.write(data) != data.size()) {
        // Disk full or no file: stop here instead of downloading into nowhere.
        downloadWriteFailed = true;
        reply->abort();
        return;
    }
    // Hashed in the pieces written, so the package is never held whole.
    if (downloadRelease)
        downloadHash.addData(data);
    downloadReceived += data.size();
}

// After a package reply failed: true when the download goes on, now or after a pause.
bool MainWindow::continueDownload(QNetworkReply *reply)
{
    // Only a ranged request starts over: one for the whole package would ask the same again.
    if (replyOffset > 0
        && (replyState == ReplyState::Restart
            || reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 416)) {
        qDebug() << "download: the range was refused, starting over";
        startPackageOver();
        return true;
    }
    if (downloadWriteFailed || downloadTooLong || !isTransientNetworkError(reply->error())
        || downloadRetries >= seams.downloadRetryDelaysMs.size())
        return false;
    const int delay = seams.downloadRetryDelaysMs.at(downloadRetries++);
    qDebug().noquote() << QStringLiteral("download: %1 after byte %2; attempt %3 in %4 ms")
                              .arg(reply->errorString())
                              .arg(downloadReceived)
                              .arg(downloadRetries)
                              .arg(delay);
    retryTimer->start(delay);
    return true;
}

bool MainWindow::retryPending() const
{
    return retryTimer->isActive();
}

// A Cancel while the download waits for its next attempt or checks a kept package.
void MainWindow::stopWaitingDownload()
{
    retryTimer->stop();
    packageCheckTimer->stop();
    packageCheckFile.close();
    showDownloadAborted();
}

void MainWindow::showDownloadAborted()
{
    ui->progress_label->setText(QStringLiteral("Download aborted"));
    ui->pushButton->setText(QStringLiteral("Install"));
    ui->pushButton->setEnabled(true);
}

bool MainWindow::packageMatchesSignature()
{
    if (!downloadRelease)
        return true;
    QString reason;
    if (downloadReceived != downloadRelease->size)
        reason = QStringLiteral("%1 bytes arrived, the signed size is %2").arg(downloadReceived).arg(downloadRelease->size);
    else if (downloadHash.result() != downloadRelease->sha256)
        reason = QStringLiteral("its SHA-256 %1 is not the signed %2")
                     .arg(QString::fromLatin1(downloadHash.result().toHex()),
                          QString::fromLatin1(downloadRelease->sha256.toHex()));
    if (reason.isEmpty())
        return true;
    qWarning().noquote() << "package refused:" << reason;
    return false;
}

void MainWindow::failDownload()
{
    // A part the host can continue stays, open, for the next Install; anything else goes,
    // so nothing may pretend to be a complete package.
    const bool keep = downloadFile.isOpen() && !downloadWriteFailed && !downloadTooLong && downloadReceived > 0
            && !partialDownload.validator.isEmpty();
    if (keep) {
        downloadFile.flush();
    } else {
        downloadFile.close();
        QFile::remove(downloadFile.fileName());
        downloadWriteFailed = false;
        downloadReceived = 0;
        partialDownload = PartialDownload();
    }
    ui->pushButton->setText(QStringLiteral("Install"));
    ui->pushButton->setEnabled(true);
}
