#pragma once

#include <QString>

#include <memory>

// An extraction running on the kit's worker thread. All accessors are safe to call
// from the owning thread while the worker runs.
class CkTask
{
public:
    enum Status {
        TASK_STATUS_EMPTY = 1,
        TASK_STATUS_LOADED = 2,
        TASK_STATUS_QUEUED = 3,
        TASK_STATUS_RUNNING = 4,
        TASK_STATUS_CANCELED = 5,
        TASK_STATUS_ABORTED = 6,
        TASK_STATUS_COMPLETED = 7,
    };

    // Cancels the task if needed and waits for its worker, so no thread outlives it.
    ~CkTask();
    CkTask(const CkTask &) = delete;
    CkTask &operator=(const CkTask &) = delete;

    // Queues the task on the kit's thread pool; returns at once. False when not loaded.
    bool Run();
    bool isFinished() const; // status 5, 6 or 7
    int percentDone() const; // 0..100, by bytes written; 100 only once succeeded
    int statusInt() const;
    // Queued: ends at once with 5. Running: ends with 6 when the worker returns.
    // Any other status: refused (false), nothing changes.
    bool Cancel();
    // True only when every entry was written in full and verified.
    bool succeeded() const;
    // Why the task did not succeed, for the log; empty while nothing failed.
    QString lastErrorText() const;

    struct State;

private:
    friend class CkZip;
    explicit CkTask(std::shared_ptr<State> state);
    std::shared_ptr<State> d;
};
