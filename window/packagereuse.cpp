#include "mainwindow.h"
#include "ui_mainwindow.h"

#include <QDebug>
#include <QTimer>

namespace {
// Read and hashed per turn of the event loop: a few milliseconds, so the window repaints.
constexpr qint64 checkSlice = 4 * 1024 * 1024;
}

// The signed package kept from an installation that did not finish is read through
// again before it is used: the file may have changed since.
void MainWindow::startPackageCheck()
{
    packageCheckFile.setFileName(downloadFile.fileName());
    if (!packageCheckFile.open(QIODevice::ReadOnly)) {
        completePackage.reset();
        startDownload();
        return;
    }
    qDebug().noquote() << "checking the package downloaded before:" << packageCheckFile.fileName();
    downloadHash.reset();
    downloadReceived = 0;
    ui->progressBar->setValue(0);
    packageCheckTimer->start(0);
}

bool MainWindow::packageCheckRunning() const
{
    return packageCheckTimer->isActive();
}

void MainWindow::checkPackageSlice()
{
    const QByteArray data = packageCheckFile.read(checkSlice);
    if (!data.isEmpty() && downloadReceived + data.size() <= downloadRelease->size) {
        downloadHash.addData(data);
        downloadReceived += data.size();
        ui->progressBar->setValue(int(downloadReceived * 100 / qMax<qint64>(1, downloadRelease->size)));
        return;
    }
    if (!data.isEmpty())
        downloadReceived += data.size(); // longer than signed: refused below
    packageCheckTimer->stop();
    packageCheckFile.close();
    if (!packageMatchesSignature()) {
        // Downloaded anew, from the first byte.
        completePackage.reset();
        startDownload();
        return;
    }
    ui->progress_label->setText(QStringLiteral("Download ready."));
    installPackage(true);
}
