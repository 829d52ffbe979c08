#pragma once

#include "job.h"

#include <atomic>
#include <functional>
#include <memory>

class QThread;

// What a job's work sees on its thread: whether a cancel came, and where to say how far it is.
class JobControl
{
public:
    bool cancelAsked() const;
    // Safe from the work's thread; the job emits the latest value on its own thread, at most
    // one pending at a time.
    void progress(qint64 done, qint64 total) const;

private:
    friend class ThreadJob;
    struct Shared;
    std::shared_ptr<Shared> d;
};

// A job whose work runs on a thread of its own, so that the GUI thread goes on meanwhile.
// The work takes what it needs by value: it must not touch the job, which may be destroyed
// while it runs (the destructor asks it to stop and waits for it).
class ThreadJob : public Job
{
    Q_OBJECT

public:
    using Work = std::function<JobResult(const JobControl &control)>;

    explicit ThreadJob(QObject *parent = nullptr);
    // Asks the work to stop and waits for its thread.
    ~ThreadJob() override;

protected:
    // From doStart(): runs work on the job's thread; its result ends the job.
    void runOnThread(Work work);
    void doCancel() override;

private:
    void threadEnded();

    JobControl m_control;
    std::unique_ptr<QThread> m_thread;
    std::shared_ptr<JobResult> m_workResult;
};

// A piece of work as a job of its own, for a job that does the rest of its step elsewhere
// (a network job's parsing or its last waits): the same thread, the same rules.
class WorkJob : public ThreadJob
{
    Q_OBJECT

public:
    explicit WorkJob(Work work, QObject *parent = nullptr);

protected:
    void doStart() override;

private:
    Work m_work;
};
