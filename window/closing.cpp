#include "mainwindow.h"

#include <QCloseEvent>
#include <QTimer>

namespace {
enum Stage { NoStage, Download, Removal, KitTask };
}

// Half a stage leaves the stick with no installation, or half of one: a close cancels
// the running stage as Cancel does, and the window closes once the stage has ended.
void MainWindow::closeEvent(QCloseEvent *event)
{
    if (!stageRunning()) {
        closeWatch->stop();
        QMainWindow::closeEvent(event);
        return;
    }
    event->ignore();
    closeRequested = true;
    closeWatch->start(20);
    cancelForClose();
}

int MainWindow::runningStage() const
{
    if (!stageRunning())
        return NoStage;
    if (currentReply || retryPending() || packageCheckRunning())
        return Download;
    return removalRunning ? Removal : KitTask;
}

// A stage may end on its own and hand over to the next (a download completing while its
// cancel waits, an opened package going on to the removal): each is cancelled once.
void MainWindow::cancelForClose()
{
    const int stage = runningStage();
    if (stage == NoStage || stage == stageCancelledForClose)
        return;
    stageCancelledForClose = stage;
    requestCancel();
}

void MainWindow::closeWhenStageEnded()
{
    if (stageRunning()) {
        cancelForClose();
        return;
    }
    closeWatch->stop();
    close();
}
