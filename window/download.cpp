#include "mainwindow.h"
#include "ui_mainwindow.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QStandardPaths>
#include <QUrl>

void MainWindow::startDownload()
{
    if (!seams.packagePublicKey.isEmpty() && !signedRelease) {
        // Nothing is fetched that no signed document names: ask for one again instead.
        if (!versionCheckOutstanding())
            startVersionCheck();
        return;
    }
    downloadRelease = seams.packagePublicKey.isEmpty() ? std::nullopt : signedRelease;
    downloadHash.reset();
    downloadReceived = 0;
    downloadTooLong = false;

    if (downloadFile.isOpen())
        downloadFile.close();
    downloadFile.setFileName(QStandardPaths::writableLocation(QStandardPaths::TempLocation)
                             + QStringLiteral("/temp.zip"));
    qDebug() << "temp file:" << downloadFile.fileName();
    // Whatever sits at the path goes (a planted link is removed, not followed), and the
    // file is created anew exclusively, so the package never lands anywhere else.
    QFile::remove(downloadFile.fileName());
    downloadWriteFailed = !downloadFile.open(QIODevice::WriteOnly | QIODevice::NewOnly);

    const QString name = QStringLiteral("DUNO_%1.zip").arg(onlineVersion);
    currentReply = networkManager->get(downloadRequest(
        QStringLiteral("duno/") + QString::fromLatin1(QUrl::toPercentEncoding(name))));
    ui->progress_label->setText(QStringLiteral("Downloading..."));
    ui->pushButton->setText(QStringLiteral("Cancel"));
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

void MainWindow::downloadProgress(qint64 read, qint64 total)
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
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

void MainWindow::writeReceived(QNetworkReply *reply)
{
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
    // Nothing may pretend to be a complete package.
    downloadFile.close();
    QFile::remove(downloadFile.fileName());
    downloadWriteFailed = false;
    ui->pushButton->setText(QStringLiteral("Install"));
    ui->pushButton->setEnabled(true);
}
