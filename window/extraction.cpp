#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "cktask.h"
#include "ckzip.h"

#include <QDebug>
#include <QTimer>

void MainWindow::startExtraction()
{
    // The archive was opened and its directory read before the removal.
    pollTimer->start(100);
    extractTask = zipArchive->UnzipAsync(installRoot);
    if (!extractTask || !extractTask->Run()) {
        // A task that never runs would be polled for ever.
        qDebug().noquote() << zipArchive->lastErrorText() + QStringLiteral("\r\n");
        ui->progress_label->setText(tr("Installer error"));
        ui->pushButton->setText(QStringLiteral("Install"));
        ui->pushButton->setEnabled(true);
        releaseKitObjects();
        return;
    }
    ui->progressBar->setValue(0);
    ui->progress_label->setText(QStringLiteral("Installing..."));
}

void MainWindow::ckupdate()
{
    if (!extractTask) {
        pollTimer->stop();
        return;
    }
    if (!extractTask->isFinished()) {
        ui->progressBar->setValue(ui->progressBar->maximum() * extractTask->percentDone() / 100);
        return;
    }

    const int status = extractTask->statusInt();
    if (status == CkTask::TASK_STATUS_COMPLETED && extractTask->succeeded()) {
        writeStickRelease();
        ui->progress_label->setText(tr("Installer ready."));
        ui->progressBar->setValue(ui->progressBar->maximum());
        ui->pushButton->setText(QStringLiteral("Start TAVO Studio"));
    } else {
        // A completed task that could not write every entry is a failure, not success.
        ui->progress_label->setText(status == CkTask::TASK_STATUS_ABORTED ? tr("Installer cancelled")
                                                                          : tr("Installer error"));
        ui->pushButton->setText(QStringLiteral("Install"));
    }
    ui->pushButton->setEnabled(true);
    releaseKitObjects();
}

void MainWindow::releaseKitObjects()
{
    // Deleting a running task cancels it and waits for its worker.
    delete extractTask;
    extractTask = nullptr;
    delete zipArchive;
    zipArchive = nullptr;
    pollTimer->stop();
}
