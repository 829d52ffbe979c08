#pragma once

#include "cktask.h"

#include <QElapsedTimer>
#include <QList>
#include <QThread>

// Polls like the window does, but faster; returns every percentage seen.
inline QList<int> waitFinished(CkTask *task, int timeoutMs = 60000)
{
    QList<int> seen;
    QElapsedTimer timer;
    timer.start();
    while (!task->isFinished() && timer.elapsed() < timeoutMs) {
        seen.append(task->percentDone());
        QThread::msleep(1);
    }
    seen.append(task->percentDone());
    return seen;
}
