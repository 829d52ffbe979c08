/*
 * Fetches the version document, decides whether its release may be offered, and sorts a finished
 * reply into cancelled, failed, version or package. startVersionCheck holds the request back until
 * the proxy is known; replyFinished later reads the answer, or hands a complete package to
 * startInstallation. Both kinds of request share currentReply, and only the URL tells them apart.
 */
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>

namespace {
// A transfer timeout can end with the same OperationCanceledError as a cancel click, so this
// dynamic property on the reply tells the two apart.
const char abortedByUser[] = "tavoAbortedByUser";

bool isVersionReply(const QNetworkReply *reply)
{
    return reply->url().toString().contains(QLatin1String("latest.json"));
}
}

bool MainWindow::stageRunning() const
{
    // A running version request does not count as a stage; a download, a pending retry, a package
    // check, the removal and a kit task do.
    return (currentReply && !isVersionReply(currentReply)) || retryPending() || packageCheckRunning()
            || removalRunning || extractTask;
}

QNetworkRequest MainWindow::downloadRequest(const QString &path) const
{
    // path arrives percent-encoded, so a version text cannot add segments or a query.
    QNetworkRequest request(QUrl::fromEncoded(
        QStringLiteral("https://%1/download/%2").arg(seams.downloadHost, path).toUtf8(), QUrl::StrictMode));
    request.setTransferTimeout(seams.transferTimeoutMs);
    // HTTP/1.1 even where the host offers HTTP/2: there the download's bounded read
    // buffer holds the server back (through TCP), so memory stays flat however fast the
    // network. Qt's HTTP/2 goes on receiving into memory while the window is busy.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    if (!seams.caCertificates.isEmpty())
        request.setSslConfiguration(tlsConfiguration);
    return request;
}

void MainWindow::markUserAbort(QNetworkReply *reply)
{
    // Set before abort(), which can emit finished() at once: replyFinished would otherwise find no
    // mark and report an error.
    reply->setProperty(abortedByUser, true);
    reply->abort();
}

void MainWindow::startVersionCheck()
{
    ui->progress_label->setText(QStringLiteral("Checking latest version..."));
    // A second call while the first still waits only renews the label; queuing again would send
    // two requests, the later one overwriting currentReply.
    if (versionCheckWaiting)
        return;
    // Set before whenProxyKnown, which runs the lambda at once when the proxy is known.
    versionCheckWaiting = !proxyKnown;
    whenProxyKnown([this] {
        versionCheckWaiting = false;
        currentReply = networkManager->get(downloadRequest(QStringLiteral("latest.json")));
    });
}

bool MainWindow::versionCheckOutstanding() const
{
    // While the request waits for the proxy there is no reply yet, so the flag covers that gap.
    return versionCheckWaiting || (currentReply && isVersionReply(currentReply));
}

bool MainWindow::acceptVersionDocument(const QJsonObject &line)
{
    // Without keys each document is accepted and signedRelease stays as it was.
    if (seams.packagePublicKeys.isEmpty())
        return true;
    SignedRelease release;
    QString reason;
    if (!readSignedRelease(line, seams.packagePublicKeys, &release, &reason)) {
        qWarning().noquote() << "version document refused:" << reason;
        // A refused document also withdraws what an earlier one had established.
        signedRelease.reset();
        onlineVersion.clear();
        return false;
    }
    signedRelease = release;
    return true;
}

void MainWindow::replyFinished(QNetworkReply *reply)
{
    const bool versionReply = isVersionReply(reply);
    if (reply->error() != QNetworkReply::NoError) {
        // Only a cancel click counts as aborted; a timeout or a failed write is an error.
        if (reply->error() == QNetworkReply::OperationCanceledError && reply->property(abortedByUser).toBool()) {
            // What arrived stays on disk for the next Install to continue.
            if (!versionReply)
                downloadFile.flush();
            showDownloadAborted();
        } else if (versionReply) {
            ui->progress_label->setText(QStringLiteral("Error at downloading\nversion information."));
        } else {
            // Cleared before continueDownload, so that a new reply stored there is kept; the
            // comparison further down spares it too.
            if (currentReply == reply)
                currentReply = nullptr;
            if (!continueDownload(reply)) {
                ui->progress_label->setText(QStringLiteral("Error at download"));
                failDownload();
            }
        }
        reply->deleteLater();
        if (currentReply == reply)
            currentReply = nullptr;
        return;
    }

    if (versionReply) {
        const QJsonDocument document = QJsonDocument::fromJson(reply->readAll());
        const QJsonObject line = document.object().value(QLatin1String("duno6")).toObject();
        reply->deleteLater();
        if (currentReply == reply)
            currentReply = nullptr;
        if (!acceptVersionDocument(line)) {
            ui->progress_label->setText(QStringLiteral("Error at downloading\nversion information."));
            return;
        }
        onlineVersion = line.value(QLatin1String("version")).toString();
        ui->install_label->setText(QStringLiteral("Current online version: %1\nInstall location: %2")
                                       .arg(onlineVersion, installRoot));
        // The label above already shows the version even if it is refused here. A refused release
        // returns before rememberRelease, so it is not recorded.
        const QString refusal = signedRelease ? rollbackRefusal(*signedRelease) : QString();
        if (!refusal.isEmpty()) {
            ui->progress_label->setText(refusal);
            return;
        }
        if (signedRelease)
            rememberRelease(*signedRelease);
        ui->progress_label->setText(QStringLiteral("Ready to install."));
        return;
    }

    // The package reply is neither deleted nor cleared from currentReply here, because
    // startInstallation does both after taking the last bytes.
    startInstallation(reply);
}
