#include "cktask.h"
#include "extraction.h"
#include "taskstate.h"
#include "kitseam.h"
#include "workerpool.h"

#include <QRunnable>
#include <QThreadPool>

#include <algorithm>

using ckzip::Stage;

namespace {

class TaskRunnable : public QRunnable
{
public:
    explicit TaskRunnable(CkTask::State *state)
        : state(state)
    {
        setAutoDelete(false); // owned by the task's state, so Cancel can take it back from the queue
    }
    void run() override { state->runOnPool(); }

private:
    CkTask::State *const state;
};

CkTask::Status publicStatus(Stage stage)
{
    switch (stage) {
    case Stage::Loaded:
        return CkTask::TASK_STATUS_LOADED;
    case Stage::Queued:
        return CkTask::TASK_STATUS_QUEUED;
    case Stage::Running:
    case Stage::CancelRequested:
        return CkTask::TASK_STATUS_RUNNING;
    case Stage::Canceled:
        return CkTask::TASK_STATUS_CANCELED;
    case Stage::Aborted:
        return CkTask::TASK_STATUS_ABORTED;
    case Stage::Completed:
        return CkTask::TASK_STATUS_COMPLETED;
    }
    return CkTask::TASK_STATUS_EMPTY; // not reached: every stage is named above
}

} // namespace

void CkTask::State::fail(CkTask::Failure kind, const QString &entry, const QString &text)
{
    std::lock_guard<std::mutex> lock(mutex);
    failLocked(kind, entry, text);
}

void CkTask::State::failLocked(CkTask::Failure kind, const QString &entry, const QString &text)
{
    if (failure != CkTask::Failure::None)
        return;
    failure = kind;
    failedEntry = entry;
    error = text;
}

std::function<void()> CkTask::State::endLocked()
{
    ended = true;
    return std::move(finishedCallback);
}

void CkTask::State::addDone(quint64 bytes)
{
    if (bytes == 0)
        return;
    bytesDone.fetch_add(bytes, std::memory_order_relaxed);
    progressChanged();
}

void CkTask::State::setReadingBack(bool on)
{
    if (on)
        readBackBegun.store(true);
    readingBack.store(on);
    progressChanged();
}

void CkTask::State::progressChanged()
{
    if (!progressWatched.load(std::memory_order_acquire))
        return;
    // Under the lock, so that once the destructor has removed the callback none runs.
    std::lock_guard<std::mutex> lock(mutex);
    if (progressCallback)
        progressCallback();
}

void CkTask::State::markWorkerDone()
{
    std::lock_guard<std::mutex> lock(mutex);
    workerDone = true;
    workerDoneChanged.notify_all();
}

void CkTask::State::runOnPool()
{
    Stage expected = Stage::Queued;
    if (!stage.compare_exchange_strong(expected, Stage::Running)) {
        markWorkerDone(); // cancelled while queued: that Cancel ended the task
        return;
    }
    const bool result = work == ckzip::Work::Extract ? ckzip::extractAll(*this) : ckzip::readDirectory(*this);
    ckzip::reachPoint(ckzip::SeamPoint::WorkDone);
    ok.store(result);
    std::function<void()> callback;
    {
        // The final stage and its failure together: whoever sees one ended sees both.
        std::lock_guard<std::mutex> lock(mutex);
        expected = Stage::Running;
        if (!stage.compare_exchange_strong(expected, Stage::Completed)) {
            stage.store(Stage::Aborted); // Cancel came while the work ran
            if (!result)
                failLocked(CkTask::Failure::Cancelled, QString(), QString());
        }
        callback = endLocked();
    }
    // Before the worker is done: the task, and what the callback may use of it, still exists.
    if (callback)
        callback();
    markWorkerDone();
}

bool CkTask::State::cancelQueued(Stage *seen)
{
    std::function<void()> callback;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!stage.compare_exchange_strong(*seen, Stage::Canceled))
            return false;
        failLocked(CkTask::Failure::Cancelled, QString(), QString());
        callback = endLocked();
    }
    // Out of the queue if it is still there; otherwise the worker sees Canceled and returns at once.
    if (ckzip::pool()->tryTake(runnable.get()))
        markWorkerDone();
    if (callback)
        callback();
    return true;
}

CkTask::CkTask(std::shared_ptr<State> state)
    : d(std::move(state))
{
    d->runnable = std::make_unique<TaskRunnable>(d.get());
}

CkTask::~CkTask()
{
    {
        // Whatever the callback would reach may be going away with the task.
        std::lock_guard<std::mutex> lock(d->mutex);
        d->finishedCallback = nullptr;
        d->progressCallback = nullptr;
        d->progressWatched.store(false);
    }
    Cancel();
    std::unique_lock<std::mutex> lock(d->mutex);
    d->workerDoneChanged.wait(lock, [this] { return d->workerDone; });
}

bool CkTask::Run()
{
    Stage expected = Stage::Loaded;
    if (!d->stage.compare_exchange_strong(expected, Stage::Queued))
        return false;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->workerDone = false;
    }
    ckzip::pool()->start(d->runnable.get());
    return true;
}

bool CkTask::isFinished() const
{
    const Stage s = d->stage.load();
    return s == Stage::Canceled || s == Stage::Aborted || s == Stage::Completed;
}

int CkTask::percentDone() const
{
    const quint64 total = d->totalWork;
    if (total == 0)
        return succeeded() ? 100 : 0;
    const quint64 done = std::min(d->bytesDone.load(), total);
    const int percent = int(done * 100 / total);
    // The volume's final flush, and the last commits, come after the last bytes counted.
    return percent == 100 && !succeeded() ? 99 : percent;
}

int CkTask::statusInt() const
{
    return publicStatus(d->stage.load());
}

bool CkTask::Cancel()
{
    Stage s = d->stage.load();
    for (;;) {
        switch (s) {
        case Stage::Queued:
            if (d->cancelQueued(&s))
                return true;
            break; // s now holds the stage that came in between
        case Stage::Running:
            if (d->stage.compare_exchange_weak(s, Stage::CancelRequested))
                return true;
            break;
        case Stage::CancelRequested:
            return true;
        case Stage::Loaded:
        case Stage::Canceled:
        case Stage::Aborted:
        case Stage::Completed:
            return false;
        }
    }
}

bool CkTask::succeeded() const
{
    return isFinished() && d->ok.load();
}

QString CkTask::lastErrorText() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->error;
}

CkTask::Failure CkTask::failure() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    // Under the lock the final stage comes with its failure (see runOnPool).
    if (!d->ended || d->ok.load())
        return Failure::None;
    return d->failure;
}

QString CkTask::failedEntry() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    if (!d->ended || d->ok.load())
        return QString();
    return d->failedEntry;
}

bool CkTask::readingBack() const
{
    return d->readingBack.load();
}

bool CkTask::readBackBegun() const
{
    return d->readBackBegun.load();
}

void CkTask::onProgress(std::function<void()> callback)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->progressWatched.store(bool(callback), std::memory_order_release);
    d->progressCallback = std::move(callback);
}

void CkTask::onFinished(std::function<void()> callback)
{
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        if (!d->ended) {
            d->finishedCallback = std::move(callback);
            return;
        }
    }
    if (callback)
        callback();
}
