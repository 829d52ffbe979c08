#include "job.h"

#include <QMetaObject>

Job::Job(QObject *parent) : QObject(parent)
{
    qRegisterMetaType<JobResult>();
}

void Job::start()
{
    if (m_state != State::Idle)
        return;
    m_state = State::Running;
    doStart();
}

void Job::cancel()
{
    if (m_state != State::Running || m_cancelAsked)
        return;
    m_cancelAsked = true;
    doCancel();
}

void Job::emitResult(JobResult result)
{
    if (m_resultPosted)
        return;
    m_resultPosted = true;
    // Queued: a handler may then delete the job, and start() and cancel() never re-enter it.
    QMetaObject::invokeMethod(
        this,
        [this, result = std::move(result)] {
            m_state = State::Finished;
            m_result = result;
            emit finished(m_result);
        },
        Qt::QueuedConnection);
}
