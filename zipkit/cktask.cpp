#include "cktask.h"
#include "extraction.h"
#include "taskstate.h"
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

void CkTask::State::setError(const QString &text)
{
    std::lock_guard<std::mutex> lock(mutex);
    error = text;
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
        markWorkerDone(); // cancelled while queued
        return;
    }
    const bool result = work == ckzip::Work::Extract ? ckzip::extractAll(*this) : ckzip::readDirectory(*this);
    ckzip::reachTestPoint(CkZipTesting::Point::WorkDone);
    ok.store(result);
    expected = Stage::Running;
    if (!stage.compare_exchange_strong(expected, Stage::Completed))
        stage.store(Stage::Aborted); // Cancel came while the work ran
    markWorkerDone();
}

CkTask::CkTask(std::shared_ptr<State> state)
    : d(std::move(state))
{
    d->runnable = std::make_unique<TaskRunnable>(d.get());
}

CkTask::~CkTask()
{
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
    const quint64 total = d->totalBytes;
    if (total == 0)
        return succeeded() ? 100 : 0;
    const quint64 done = std::min(d->bytesDone.load(), total);
    const int percent = int(done * 100 / total);
    // The last bytes are written before the files are committed and on the drive.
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
            if (d->stage.compare_exchange_weak(s, Stage::Canceled)) {
                // Out of the queue if it is still there; otherwise the worker sees Canceled and returns at once.
                if (ckzip::pool()->tryTake(d->runnable.get()))
                    d->markWorkerDone();
                return true;
            }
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
