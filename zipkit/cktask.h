#pragma once

#include <QString>

#include <functional>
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

    // What ended a task that did not succeed; the view words it, lastErrorText() is for the log.
    enum class Failure {
        None,      // not ended, or succeeded
        Archive,   // the package cannot be read, or is not what it was when opened
        Write,     // the system refused to create, write or put in place a file or folder
        Flush,     // the bytes written could not be made to reach the device
        ReadBack,  // the device gave back other bytes than were written, or none
        Cancelled, // Cancel ended it first
    };

    // Cancels the task if needed and waits for its worker, so no thread outlives it.
    ~CkTask();
    CkTask(const CkTask &) = delete;
    CkTask &operator=(const CkTask &) = delete;

    // Queues the task on the kit's thread pool; returns at once. False when not loaded.
    bool Run();
    bool isFinished() const; // status 5, 6 or 7
    // 0..100: of the bytes to write and then to read back, those that reached the device
    // or came back from it; 100 only once succeeded.
    int percentDone() const;
    int statusInt() const;
    // Queued: ends at once with 5. Running: ends with 6 when the worker returns.
    // Any other status: refused (false), nothing changes.
    bool Cancel();
    // True only when every entry was written in full, verified, flushed to the device and,
    // unless CkZip::setReadBack(false), read back from it the same.
    bool succeeded() const;
    // Why the task did not succeed, for the log; empty while nothing failed.
    QString lastErrorText() const;
    // None until the task has ended without success; then what ended it.
    Failure failure() const;
    // The path inside the package ('/'-separated, a folder's ending in '/', as entryPaths()
    // gives it) of the entry failure() is about; empty when none is, or until then.
    QString failedEntry() const;
    // True while the files written are read back from the device and compared.
    bool readingBack() const;
    // True from the moment the reading back began, also once it has ended.
    bool readBackBegun() const;
    // callback is called on the kit's worker threads each time percentDone(), readingBack()
    // or readBackBegun() may have changed, at once and often: so that a view need not poll.
    // It runs with the task's lock held, from several workers one at a time: it must only
    // note the change or post it, never call the task nor block. A later call replaces it,
    // null removes it; none is called once the task's destructor has begun.
    void onProgress(std::function<void()> callback);
    // callback is called exactly once, when the task has ended and isFinished() and every
    // other accessor give the final state: on the kit's worker thread that ended it, or on
    // the thread whose Cancel ended it while queued; at once, on this thread, if the task
    // has ended already. It must neither block for long nor destroy the task (post to the
    // owning thread instead). A later call replaces a callback not yet called. A task
    // destroyed before it ends calls none.
    void onFinished(std::function<void()> callback);

    struct State;

private:
    friend class CkZip;
    explicit CkTask(std::shared_ptr<State> state);
    std::shared_ptr<State> d;
};
