#include "mainwindow.h"
#include "ui_mainwindow.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QStandardPaths>
#include <QUrl>

void MainWindow::startDownload()
{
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
    // An unknown (-1) or zero total leaves the bar where it is.
    if (total > 0)
        ui->progressBar->setValue(int(read * 100 / total));

    if (auto *reply = qobject_cast<QNetworkReply *>(sender()))
        writeReceived(reply);
}

void MainWindow::writeReceived(QNetworkReply *reply)
{
    const QByteArray data = reply->readAll();
    if (data.isEmpty())
        return;
    qDebug() << "written bytes:" << data.size();
    if (downloadWriteFailed || downloadFile.write(data) != data.size()) {
        // Disk full or no file: stop here instead of downloading into nowhere.
        downloadWriteFailed = true;
        reply->abort();
    }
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
