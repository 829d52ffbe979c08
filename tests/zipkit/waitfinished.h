#pragma once

#include "ckzip.h"
#include "cktask.h"

#include <QElapsedTimer>
#include <QList>
#include <QThread>

#include <memory>

// Polls the task, far oftener than a view would; returns every percentage seen.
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

// Runs the archive's extraction into destination to its end; null when it did not start.
inline std::unique_ptr<CkTask> extractToEnd(CkZip &zip, const QString &destination)
{
    std::unique_ptr<CkTask> task(zip.UnzipAsync(destination));
    if (!task || !task->Run())
        return nullptr;
    waitFinished(task.get());
    return task;
}
