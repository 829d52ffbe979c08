#include "threadjob.h"

#include <QPointer>
#include <QThread>

struct JobControl::Shared
{
    std::atomic<bool> cancelAsked{false};
    std::atomic<qint64> done{0};
    std::atomic<qint64> total{0};
    std::atomic<bool> posted{false};
    // The job's thread's: a report that lands between a delivery's flag and its read is
    // delivered by that one, and its own delivery then has nothing new.
    qint64 doneEmitted = -1;
    qint64 totalEmitted = -1;
    QPointer<ThreadJob> job; // read only to post to it; the post checks it again on its thread
};

bool JobControl::cancelAsked() const
{
    return d->cancelAsked.load();
}

void JobControl::progress(qint64 done, qint64 total) const
{
    d->done.store(done);
    d->total.store(total);
    if (d->posted.exchange(true))
        return;
    const std::shared_ptr<Shared> shared = d;
    // The job's destructor waits for this thread, so job lives while this call runs.
    QMetaObject::invokeMethod(
        shared->job.data(),
        [shared] {
            shared->posted.store(false);
            const qint64 done = shared->done.load();
            const qint64 total = shared->total.load();
            if (done == shared->doneEmitted && total == shared->totalEmitted)
                return;
            shared->doneEmitted = done;
            shared->totalEmitted = total;
            if (ThreadJob *job = shared->job.data())
                emit job->progress(done, total);
        },
        Qt::QueuedConnection);
}

ThreadJob::ThreadJob(QObject *parent) : Job(parent)
{
    m_control.d = std::make_shared<JobControl::Shared>();
    m_control.d->job = this;
}

ThreadJob::~ThreadJob()
{
    m_control.d->cancelAsked.store(true);
    if (m_thread)
        m_thread->wait();
}

void ThreadJob::runOnThread(Work work)
{
    m_workResult = std::make_shared<JobResult>();
    const JobControl control = m_control;
    const std::shared_ptr<JobResult> result = m_workResult;
    m_thread.reset(QThread::create([work = std::move(work), control, result] { *result = work(control); }));
    connect(m_thread.get(), &QThread::finished, this, &ThreadJob::threadEnded);
    m_thread->start();
}

void ThreadJob::doCancel()
{
    m_control.d->cancelAsked.store(true);
}

void ThreadJob::threadEnded()
{
    m_thread->wait();
    m_thread.reset();
    emitResult(*m_workResult);
}

WorkJob::WorkJob(Work work, QObject *parent) : ThreadJob(parent), m_work(std::move(work)) {}

void WorkJob::doStart()
{
    runOnThread(std::move(m_work));
}
