#include "ckjob.h"

#include <QMetaObject>

CkJob::CkJob(CkTask *task, const QString &refusal, QObject *parent)
    : Job(parent)
    , m_task(task)
    , m_refusal(refusal)
{
}

CkJob::~CkJob()
{
    // First, while this object is whole: the task's callbacks post to it until then.
    m_task.reset();
}

CkJob::Code CkJob::codeOf(const CkTask &task)
{
    const int status = task.statusInt();
    // A completed task that could not write every entry is a failure, not success.
    if (status == CkTask::TASK_STATUS_COMPLETED && task.succeeded())
        return Done;
    // A cancel ends a queued task as cancelled, a running one as aborted.
    const CkTask::Failure failure = task.failure();
    if (status == CkTask::TASK_STATUS_CANCELED || status == CkTask::TASK_STATUS_ABORTED
        || failure == CkTask::Failure::Cancelled)
        return Cancelled;
    switch (failure) {
    case CkTask::Failure::Archive:
        return Archive;
    case CkTask::Failure::Write:
        return Write;
    case CkTask::Failure::Flush:
        return Flush;
    case CkTask::Failure::ReadBack:
        return ReadBack;
    case CkTask::Failure::None:
    case CkTask::Failure::Cancelled:
        break;
    }
    return Failed;
}

void CkJob::doStart()
{
    if (m_task) {
        // Both callbacks only post: the task's accessors are read here, on the job's thread.
        m_task->onProgress([this] {
            if (!m_changePosted.exchange(true))
                QMetaObject::invokeMethod(this, &CkJob::taskChanged, Qt::QueuedConnection);
        });
        m_task->onFinished([this] { QMetaObject::invokeMethod(this, &CkJob::taskEnded, Qt::QueuedConnection); });
    }
    if (!m_task || !m_task->Run()) {
        m_ended = true;
        emitResult(JobResult::of(Refused, m_refusal));
    }
}

void CkJob::doCancel()
{
    // A task that is already ending refuses; its end tells what it came to.
    if (m_task)
        m_task->Cancel();
}

void CkJob::taskChanged()
{
    // Cleared before reading, so a change after the read posts again.
    m_changePosted.store(false);
    if (m_ended)
        return;
    if (!m_readingBackTold && m_task->readBackBegun()) {
        m_readingBackTold = true;
        emit readingBackStarted();
    }
    if (m_task->isFinished())
        return;
    const int percent = m_task->percentDone();
    if (percent > m_percent) {
        m_percent = percent;
        emit progress(percent, 100);
    }
}

void CkJob::taskEnded()
{
    if (m_ended || !m_task->isFinished())
        return;
    m_ended = true;
    JobResult result = JobResult::of(codeOf(*m_task), m_task->lastErrorText());
    result.entry = m_task->failedEntry();
    emitResult(result);
}
