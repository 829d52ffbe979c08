#include "extraction.h"
#include "archivefile.h"
#include "kitseam.h"
#include "workerpool.h"

#include <QRunnable>
#include <QThreadPool>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace ckzip {

namespace {

// Below this a second worker costs more than it saves.
constexpr quint64 ParallelMinBytes = 8 * 1024 * 1024;

// A further worker of the same task, on a thread of the pool that was free.
class ExtraWorker : public QRunnable
{
public:
    explicit ExtraWorker(const std::function<void()> &job)
        : job(job)
    {
        setAutoDelete(false);
    }

    void run() override
    {
        job();
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        doneChanged.notify_all();
    }

    void wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        doneChanged.wait(lock, [this] { return done; });
    }

private:
    const std::function<void()> job;
    std::mutex mutex;
    std::condition_variable doneChanged;
    bool done = false;
};

// Runs extra on up to wanted - 1 threads of the pool and here on this thread, and returns
// once all have. Only threads that are free now: waiting for one could wait on this very task.
void runAlongside(int wanted, const std::function<void()> &extra, const std::function<void()> &here)
{
    std::vector<std::unique_ptr<ExtraWorker>> extraWorkers;
    for (int i = 1; i < wanted; ++i) {
        auto worker = std::make_unique<ExtraWorker>(extra);
        if (!pool()->tryStart(worker.get()))
            break;
        extraWorkers.push_back(std::move(worker));
    }
    here();
    for (const auto &worker : extraWorkers)
        worker->wait();
}

// Opens the task's archive, the file or the package still arriving, for one worker.
zip_t *openFor(CkTask::State &state, const std::function<bool()> &stop, QString *error)
{
    if (state.package)
        return openArrivingArchive(state.package, stop, error);
    return openArchive(state.archivePath, ZIP_RDONLY, error);
}

} // namespace

bool extractAll(CkTask::State &state)
{
    Extraction extraction(state);
    QString error;
    // A read waiting for bytes still to come ends on a cancel or another worker's failure.
    const auto stop = [&extraction] { return extraction.stopped(); };
    zip_t *za = openFor(state, stop, &error);
    if (!za) {
        extraction.fail(Failure::Archive, QString(),
                        QStringLiteral("Cannot open \"%1\" as a ZIP archive: %2").arg(state.archivePath, error));
        return false;
    }
    // The file may have changed since OpenZip: every entry is checked again before the first write.
    if (!extraction.verifyAll(za) || !extraction.prepareDestination()) {
        zip_discard(za);
        return false;
    }
    extraction.removeLeftovers();

    const bool parallel = state.totalBytes >= ParallelMinBytes && state.entries.size() > 1;
    // One writer: files one at a time in the archive's order, the other workers inflating ahead.
    const bool ordered = state.writers == 1;
    int wanted = parallel ? workerCount() : 1;
    if (parallel && state.writers > 1) {
        const int limit = seamMaxWorkers();
        wanted = limit > 0 ? std::min(state.writers, limit) : state.writers;
    }
    // Side by side, the big entries first keeps the workers even at the end; a package still
    // arriving is read in its order, as its bytes come.
    extraction.planOrder(!ordered && wanted > 1 && !state.package);
    if (ordered && !extraction.startTurns()) {
        zip_discard(za);
        return false;
    }
    const auto loop = [&extraction, ordered](zip_t *handle) {
        if (ordered)
            extraction.orderedLoop(handle);
        else
            extraction.workerLoop(handle);
    };
    CkTask::State *const shared = &state;
    runAlongside(
        wanted,
        [&extraction, shared, stop, loop] {
            // Each worker reads the archive through a handle of its own.
            QString openError;
            if (zip_t *own = openFor(*shared, stop, &openError)) {
                loop(own);
                zip_discard(own);
            } else {
                extraction.fail(Failure::Archive, QString(),
                                QStringLiteral("Cannot open \"%1\" as a ZIP archive: %2").arg(shared->archivePath, openError));
            }
        },
        [za, loop] { loop(za); });
    zip_discard(za);
    // Still on the worker: success is reported only once everything is on the drive.
    if (!extraction.allWritten() || !extraction.finishFlush())
        return false;
    if (!state.readBack)
        return true;

    // Only now, with every file written and flushed: a stick that puts late writes onto
    // earlier blocks has damaged the first files by the time the last one is on it.
    reachPoint(SeamPoint::Flushed);
    extraction.planReadBack();
    state.setReadingBack(true);
    // The files kept from before count too: an update may write little and read much.
    quint64 toReadBack = state.totalBytes;
    for (const CkZip::ExpectedEntry &file : state.alsoReadBack)
        toReadBack += file.size;
    const size_t files = state.entries.size() + state.alsoReadBack.size();
    const int readers = toReadBack >= ParallelMinBytes && files > 1 ? workerCount() : 1;
    const auto readBack = [&extraction] { extraction.readBackLoop(); };
    runAlongside(readers, readBack, readBack);
    state.setReadingBack(false);
    return extraction.allReadBack();
}

} // namespace ckzip
