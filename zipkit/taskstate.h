#pragma once

// What a task and its workers share; not part of the kit's interface.

#include "cktask.h"
#include "ckzip.h"
#include "archiveentry.h"
#include "arrivingpackage.h"

#include <QByteArray>
#include <QHash>
#include <QRunnable>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace ckzip {

// Where a task is. The public statuses (statusInt) are these but for CancelRequested,
// which is seen from outside as still running.
enum class Stage {
    Loaded,
    Queued,
    Running,
    CancelRequested, // Cancel came while running; the worker has not returned yet
    Canceled,        // taken out of the queue before it ran
    Aborted,         // the worker returned after a cancel
    Completed,       // the worker returned; succeeded says whether everything was written
};

// What a task's worker does.
enum class Work {
    Extract,       // UnzipAsync
    ReadDirectory, // OpenZipAsync: fills entries and totalBytes
};

} // namespace ckzip

struct CkTask::State {
    ckzip::Work work = ckzip::Work::Extract;
    QString archivePath;
    // A package still arriving (OpenArrivingZipAsync): read through it, archivePath its path.
    std::shared_ptr<ArrivingPackage> package;
    QString destination;
    std::vector<ckzip::Entry> entries;
    quint64 totalBytes = 0;
    // ReadDirectory of an archive that holds only some entries' bytes: those are kept, and
    // each must give its size and SHA-256; nothing is read of the others.
    bool partial = false;
    // The entries the archive's directory holds, entries or not: what it must still hold.
    quint64 archiveCount = 0;
    std::vector<CkZip::ExpectedEntry> expected;
    // ReadDirectory of a partial archive: every entry of its directory, before only the
    // expected are kept.
    std::vector<ckzip::Entry> directory;
    // Both set before Run: whether the files are read back, and the bytes percentDone
    // counts to (those to write, as often again to read back; 0 for ReadDirectory).
    bool readBack = true;
    quint64 totalWork = 0;
    // Files not written but read back with the written ones (CkZip::setAlsoReadBack).
    std::vector<CkZip::ExpectedEntry> alsoReadBack;
    // SHA-256 each file named here must give before it is put in place (CkZip::setExpectedSha256).
    QHash<QString, QByteArray> expectedSha256;
    // Files written at once (CkZip::setWriters): 0 the kit's old choice.
    int writers = 1;
    // Whether each file is made durable before it is put in place (CkZip::setFlushEachFile).
    bool flushEachFile = true;

    std::atomic<ckzip::Stage> stage{ckzip::Stage::Loaded};
    std::atomic<quint64> bytesDone{0}; // written and on the device, then read back
    std::atomic<bool> readingBack{false};
    std::atomic<bool> readBackBegun{false}; // set with readingBack, never cleared
    std::atomic<bool> ok{false};

    std::mutex mutex;
    std::condition_variable workerDoneChanged;
    bool workerDone = true; // guarded by mutex
    QString error;          // guarded by mutex
    CkTask::Failure failure = CkTask::Failure::None; // guarded by mutex
    QString failedEntry;    // guarded by mutex
    // Set with the final stage, under the mutex, so onFinished either stores its callback
    // before the end takes it or calls it itself.
    bool ended = false;     // guarded by mutex
    std::function<void()> finishedCallback; // guarded by mutex
    std::function<void()> progressCallback; // guarded by mutex
    // Whether progressCallback is set: the workers take the lock for it only then.
    std::atomic<bool> progressWatched{false};

    // Owned here, not by the pool, so Cancel can take it back out of the queue.
    std::unique_ptr<QRunnable> runnable;

    // What the workers count and where they are, told to the progress callback.
    void addDone(quint64 bytes);
    void setReadingBack(bool on);
    // The first failure stays: later ones are what it caused.
    void fail(CkTask::Failure kind, const QString &entry, const QString &text);
    bool cancelRequested() const { return stage.load(std::memory_order_acquire) == ckzip::Stage::CancelRequested; }
    void runOnPool(); // body of the pool job: the extraction, then the final stage
    // Cancel's part while queued: false, with seen updated, when the stage was no longer seen.
    bool cancelQueued(ckzip::Stage *seen);
    void markWorkerDone();

private:
    void failLocked(CkTask::Failure kind, const QString &entry, const QString &text);
    // The callback to call once the lock is released; marks the task ended.
    std::function<void()> endLocked();
    void progressChanged();
};

namespace ckzip {

// Reads and checks the directory of state.archivePath into state.entries and
// state.totalBytes; false with the task's error set when the archive cannot be used,
// or when a cancel came first.
bool readDirectory(CkTask::State &state);

} // namespace ckzip
