#pragma once

#include "cktask.h"
#include "job.h"

#include <QString>

#include <atomic>
#include <memory>

// One task of the kit as a job: start() runs it, cancel() cancels it, and its end comes as
// finished(), its percentage and the start of the reading back as signals pushed from the
// kit's workers, so nothing polls the task.
class CkJob : public Job
{
    Q_OBJECT

public:
    enum Code {
        Done = JobResult::Done,           // completed and succeeded
        Cancelled = JobResult::Cancelled, // cancelled, queued or running
        Archive = 2,                      // CkTask::Failure::Archive
        Write = 3,                        // CkTask::Failure::Write
        Flush = 4,                        // CkTask::Failure::Flush
        ReadBack = 5,                     // CkTask::Failure::ReadBack
        Failed = 6,                       // completed without success, no failure named
        Refused = 7,                      // no task, or it would not run; detail is the kit's error
    };

    // Takes task (from CkZip's OpenZipAsync, OpenPartialZipAsync or UnzipAsync), which may
    // be null; refusal is the CkZip's lastErrorText() once it made the task (or did not),
    // the detail should it not run.
    explicit CkJob(CkTask *task, const QString &refusal = QString(), QObject *parent = nullptr);
    // The task is cancelled and its worker waited for.
    ~CkJob() override;

signals:
    // Once, when the kit starts reading the written files back from the device; before
    // finished. Progress comes as progress(percent, 100), each value once and never lower,
    // while the task runs: its end is told by finished().
    void readingBackStarted();

protected:
    void doStart() override;
    void doCancel() override;

private:
    // The code of a task that has ended.
    static Code codeOf(const CkTask &task);
    void taskChanged();
    void taskEnded();

    std::unique_ptr<CkTask> m_task;
    QString m_refusal;
    // Set by the workers with the one post of a change not yet seen, cleared as it is seen.
    std::atomic<bool> m_changePosted{false};
    int m_percent = 0;
    bool m_readingBackTold = false;
    bool m_ended = false;
};
