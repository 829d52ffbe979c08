#include "extraction.h"
#include "archivefile.h"
#include "workerpool.h"

#include <QRunnable>
#include <QThreadPool>

#include <condition_variable>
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
    explicit ExtraWorker(Extraction &extraction, const QString &archivePath)
        : extraction(extraction)
        , archivePath(archivePath)
    {
        setAutoDelete(false);
    }

    void run() override
    {
        QString error;
        if (zip_t *za = openArchive(archivePath, ZIP_RDONLY, &error)) {
            extraction.workerLoop(za);
            zip_discard(za);
        } else {
            extraction.fail(QStringLiteral("Cannot open \"%1\" as a ZIP archive: %2").arg(archivePath, error));
        }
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
    Extraction &extraction;
    const QString archivePath;
    std::mutex mutex;
    std::condition_variable doneChanged;
    bool done = false;
};

} // namespace

bool extractAll(CkTask::State &state)
{
    Extraction extraction(state);
    QString error;
    zip_t *za = openArchive(state.archivePath, ZIP_RDONLY, &error);
    if (!za) {
        extraction.fail(QStringLiteral("Cannot open \"%1\" as a ZIP archive: %2").arg(state.archivePath, error));
        return false;
    }
    // The file may have changed since OpenZip: every entry is checked again before the first write.
    if (!extraction.verifyAll(za) || !extraction.prepareDestination()) {
        zip_discard(za);
        return false;
    }
    extraction.removeLeftovers();

    const int wanted = state.totalBytes >= ParallelMinBytes && state.entries.size() > 1 ? workerCount() : 1;
    extraction.planOrder(wanted > 1);
    std::vector<std::unique_ptr<ExtraWorker>> extraWorkers;
    for (int i = 1; i < wanted; ++i) {
        // Only a thread that is free now: waiting for one could wait on this very task.
        auto worker = std::make_unique<ExtraWorker>(extraction, state.archivePath);
        if (!pool()->tryStart(worker.get()))
            break;
        extraWorkers.push_back(std::move(worker));
    }
    extraction.workerLoop(za);
    for (const auto &worker : extraWorkers)
        worker->wait();
    zip_discard(za);
    // Still on the worker: success is reported only once everything is on the drive.
    return extraction.allWritten() && extraction.finishFlush();
}

} // namespace ckzip
