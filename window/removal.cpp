#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "ckzip.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkReply>
#include <QThread>

void MainWindow::startInstallation(QNetworkReply *reply)
{
    currentReply = nullptr;
    reply->deleteLater();
    // Bytes that arrived after the last progress report still belong to the package.
    if (!downloadTooLong)
        writeReceived(reply);
    if (replyState == ReplyState::Restart && replyOffset > 0) {
        startPackageOver();
        return;
    }
    if (downloadTooLong || replyState != ReplyState::Body) {
        ui->progress_label->setText(QStringLiteral("Error at download"));
        failDownload();
        return;
    }
    // A package pieced together from ranges must come to the length the host gave.
    const bool complete = !downloadWriteFailed && (partialDownload.total < 0 || downloadReceived == partialDownload.total);
    downloadFile.close();
    partialDownload = PartialDownload();
    ui->progress_label->setText(QStringLiteral("Download ready."));

    // Checked before anything on the drive is touched; a package that is not the signed
    // one is not kept either.
    if (complete && !packageMatchesSignature()) {
        QFile::remove(downloadFile.fileName());
        ui->progress_label->setText(tr("Installer error"));
        ui->pushButton->setText(QStringLiteral("Install"));
        ui->pushButton->setEnabled(true);
        return;
    }
    if (complete && downloadRelease)
        completePackage = downloadRelease;
    installPackage(complete);
}

void MainWindow::installPackage(bool complete)
{
    delete zipArchive;
    zipArchive = new CkZip;
    // A package that cannot be used must not cost the user the installation they have,
    // so it is opened and its directory read before anything on the drive is removed.
    bool cancelled = false;
    if (!complete || !openPackage(&cancelled)) {
        qDebug().noquote() << zipArchive->lastErrorText() + QStringLiteral("\r\n");
        delete zipArchive;
        zipArchive = nullptr;
        downloadWriteFailed = false;
        ui->progress_label->setText(cancelled ? tr("Installer cancelled") : tr("Installer error"));
        ui->pushButton->setText(QStringLiteral("Install"));
        ui->pushButton->setEnabled(true);
        return;
    }

    if (installationInUse()) {
        // The package is closed so that the next Install can replace the temporary file.
        delete zipArchive;
        zipArchive = nullptr;
        ui->progress_label->setText(QStringLiteral("Close TAVO Studio and click Install again."));
        ui->pushButton->setText(QStringLiteral("Install"));
        ui->pushButton->setEnabled(true);
        return;
    }
    if (!driveCanTakePackage())
        return;

    removalRunning = true;
    removePreviousInstallation();
}

void MainWindow::removePreviousInstallation()
{
    // Events are processed between deletions so a Cancel click is seen; it clears
    // removalRunning, and the next check stops here.
    const auto processEvents = [] { QCoreApplication::processEvents(); };
    const auto aborted = [this] {
        if (removalRunning)
            return false;
        abortRemoval();
        return true;
    };

    QDir dir(installRoot);
    removeInstallerFile(dir, QStringLiteral("Autorun.inf"));

    const bool inWindows = dir.cd(QStringLiteral("Windows")) && dir.exists();
    if (inWindows) {
        ui->progress_label->setText(QStringLiteral("Uninstalling Windows files..."));
        ui->progressBar->setValue(0);
        QThread::msleep(40);
        processEvents();

        const QStringList entries = dir.entryList(removalNameFilters());
        const int n = int(entries.size());
        for (int i = 0; i < n; ++i) {
            qDebug() << "deleting" << entries.at(i);
            removeInstallerFile(dir, entries.at(i));
            ui->progressBar->setValue(i * 100 / (n + 5));
            processEvents();
            if (aborted())
                return;
        }

        const QStringList subfolders = removalRuntimeFolders();
        for (int k = 1; k <= 6; ++k) {
            if (k >= 2)
                ui->progressBar->setValue((n * 100 + (k - 2) * 100) / (n + 5));
            if (dir.cd(subfolders.at(k - 1))) {
                removeFolderResponsively(dir);
                dir.cd(QStringLiteral("../"));
            }
            processEvents();
            if (aborted())
                return;
        }
        ui->progressBar->setValue((n * 100 + 500) / (n + 5));
    }

    processEvents();
    if (aborted())
        return;

    // The bundle is reached from the Windows folder only: from the drive root the ".."
    // would climb out of the drive wherever the drive is a mounted folder.
    if (inWindows && dir.cd(QStringLiteral("../OSX/TavoLive.app/"))) {
        ui->progress_label->setText(QStringLiteral("Uninstalling macOS files..."));
        ui->progressBar->setValue(0);
        QThread::msleep(40);
        processEvents();
        if (aborted())
            return;

        qDebug() << "deleting OSX app";
        removeFolderResponsively(dir);
        ui->progressBar->setValue(100);
        dir.cd(QStringLiteral("../"));
    }

    processEvents();
    if (aborted())
        return;

    removalRunning = false;
    startExtraction();
}

void MainWindow::abortRemoval()
{
    ui->progress_label->setText(QStringLiteral("Uninstall aborted"));
    ui->pushButton->setText(QStringLiteral("Install"));
    ui->pushButton->setEnabled(true);
}

// Deletes the folder dir stands in with everything in it. A large folder takes long
// enough to delete that the window would stop repainting, so events are handled every
// few milliseconds; a cancel is still checked where the removal checks it.
void MainWindow::removeFolderResponsively(QDir &dir)
{
    QElapsedTimer slice;
    slice.start();
    QDirIterator it(dir.path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile::remove(it.next());
        if (slice.elapsed() >= 15) {
            QCoreApplication::processEvents();
            slice.restart();
        }
    }
    // The emptied folders, and whatever could not go above (read-only files, links).
    dir.removeRecursively();
}
