#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "cktask.h"

#include <QApplication>
#include <QDebug>
#include <QNetworkReply>
#include <QThread>

void MainWindow::on_pushButton_clicked()
{
    // The window is closing once the running stage has ended; nothing new starts.
    if (closeRequested)
        return;
    const QString text = ui->pushButton->text();
    if (text == QLatin1String("Cancel"))
        requestCancel();
    else if (text.startsWith(QLatin1String("Start")))
        launchInstalledProgram();
    else
        startDownload();
}

void MainWindow::requestCancel()
{
    QNetworkReply *const reply = currentReply;
    CkTask *const task = extractTask;
    const bool removal = removalRunning;
    const bool downloadWaits = retryPending() || packageCheckRunning();
    if (!reply && !removal && !task && !downloadWaits)
        return;

    ui->pushButton->setText(QStringLiteral("Cancelling..."));
    ui->pushButton->setEnabled(false);
    QThread::msleep(100);
    QCoreApplication::processEvents();

    // The stage may have ended inside that event processing; then its own end handling
    // shows the outcome and there is nothing left to cancel. A download may have gone
    // on meanwhile from a pause to its next attempt, or the other way round.
    if (reply || downloadWaits) {
        if (currentReply)
            markUserAbort(currentReply);
        else if (retryPending() || packageCheckRunning())
            stopWaitingDownload();
    } else if (removal) {
        removalRunning = false;
    } else if (extractTask == task) {
        task->Cancel();
    }
}

void MainWindow::launchInstalledProgram()
{
    const QString program = installRoot + QStringLiteral("/Windows/TavoStudio.exe");
    const QString directory = installRoot + QStringLiteral("/Windows");
    if (!seams.launch(program, directory))
        qDebug() << "Can not start";
    emit quit();
}
