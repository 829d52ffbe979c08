#pragma once

#include "archiveentry.h"
#include "pendingfile.h"
#include "sha256.h"
#include "taskstate.h"
#include "uncachedread.h"

#include <QSet>
#include <QString>

#include <zip.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace ckzip {

// Fixed per worker: memory stays the same whatever the size of the package.
constexpr qint64 ChunkSize = 256 * 1024;
// Files a worker has written but not yet committed: their bytes go to the drive while
// the next entries are inflated, so the flush before each commit rarely has to wait.
constexpr size_t UnsettledFiles = 8;
// Nor more bytes than this per worker: a file counts as on the drive only once settled, so
// on a slow stick many small files would hold the progress still for seconds.
constexpr quint64 UnsettledBytes = 4 * 1024 * 1024;
// Writing one file at a time, each worker inflates its entry this far ahead into memory while
// it waits for its turn; the writer inflates the rest of a larger one itself.
constexpr quint64 AheadBytes = 2 * 1024 * 1024;
// Writes go out in pieces of this size at offsets that are multiples of it, the last one
// shorter: whole allocation units for the stick's controller.
constexpr quint64 WritePiece = 1024 * 1024;

using Failure = CkTask::Failure;

// One extraction, shared by the task's workers; each worker has its own archive handle.
class Extraction
{
public:
    explicit Extraction(CkTask::State &state)
        : state(state)
    {
    }

    // The destination folder must be there already.
    bool prepareDestination();
    // Removes the pending files a killed run left in the folders this one writes.
    void removeLeftovers();
    // Every entry of za is still the one OpenZip checked.
    bool verifyAll(zip_t *za);
    // The order the workers take the entries in.
    void planOrder(bool largestFirst);
    // Takes entries and writes them until none is left, or a failure or a cancel.
    void workerLoop(zip_t *za);
    // As workerLoop, but the files are written one at a time in the order planned: a worker
    // inflates its entry ahead, waits for its turn, and writes and commits it in full.
    void orderedLoop(zip_t *za);
    // Before the workers of orderedLoop start: makes the folders the order begins with.
    bool startTurns();
    bool allWritten() const { return !failed.load() && written.load() == state.entries.size(); }
    // Once every entry is written: waits until what the files' flushes leave, the folders'
    // entries and the drive's cache, is on the device as well.
    bool finishFlush();
    // Once all is flushed: the order the files are read back in.
    void planReadBack();
    // Takes files and reads them back from the device until none is left, or a
    // difference, a failure or a cancel.
    void readBackLoop();
    bool allReadBack() const
    {
        return !failed.load() && filesReadBack.load() == readBackOrder.size() + state.alsoReadBack.size();
    }

    // entry: its path inside the package, as CkTask::failedEntry gives it; may be empty.
    void fail(Failure kind, const QString &entry, const QString &text)
    {
        if (!failed.exchange(true))
            state.fail(kind, entry, text);
    }

    // A failure or a cancel came: the workers stop.
    bool stopped() const { return stopRequested(); }

private:
    bool stopRequested() const
    {
        return failed.load(std::memory_order_relaxed)
            || state.stage.load(std::memory_order_acquire) == Stage::CancelRequested;
    }
    QString pathOf(const QString &relative) const
    {
        if (state.destination.endsWith(QLatin1Char('/')))
            return state.destination + relative;
        return state.destination + QLatin1Char('/') + relative;
    }
    bool sameAsOpened(zip_t *za, const Entry &opened);
    bool ensureFolder(const QString &relative);
    bool ensureFolderLocked(const QString &relative);
    void changedFolder(const QString &relative);
    // A file written in full and checked, not yet in place.
    struct Unsettled {
        std::unique_ptr<PendingFile> file;
        const Entry *entry;
    };
    std::unique_ptr<PendingFile> writeFile(zip_t *za, const Entry &entry, char *buffer);
    // A read of entry failed: its failure, unless a stop caused it.
    void readFailed(const Entry &entry, const QString &libzipText);
    // Whether the bytes of entry, read in full, give the SHA-256 expected of it, if any.
    bool sameAsListed(const Entry &entry, const QByteArray &sha256);
    // Closes an entry read through: libzip's CRC verdict, its size and, with hash, its SHA-256.
    bool closeEntry(zip_file_t *file, const Entry &entry, quint64 done, Sha256 *hash);
    // In orderedLoop: waits until every entry before slot is done; false on a stop.
    bool waitTurn(size_t slot);
    // Gives the turn to slot, or past the folders from slot on once they are made; false
    // when one cannot be.
    bool passTurn(size_t slot);
    bool writeInTurn(zip_t *za, const Entry &entry, size_t slot, char *ahead);
    // Counts what has reached the device of a file being written or settled.
    void countOnDevice(PendingFile &file)
    {
        state.addDone(file.takeBytesOnDevice());
    }
    // Flushes the oldest of unsettled to the drive and commits it.
    bool settleOldest(std::deque<Unsettled> &unsettled);
    // Flushes file to the drive, commits it in place of entry's target and counts it written.
    bool settle(PendingFile &file, const Entry &entry);
    // Compares the file of entry as the device gives it back with the entry.
    bool readBackFile(UncachedReader &reader, const Entry &entry);
    // Compares a file the extraction did not write, as the device gives it back, with its
    // size and SHA-256.
    bool readBackUnwritten(UncachedReader &reader, const CkZip::ExpectedEntry &file);

    CkTask::State &state;
    std::vector<size_t> order;
    std::atomic<size_t> next{0};
    std::atomic<size_t> written{0};
    std::atomic<bool> failed{false};
    std::mutex turnMutex;
    std::condition_variable turnChanged;
    size_t turn = 0; // the slot whose entry is written now, guarded by turnMutex
    std::vector<size_t> readBackOrder; // files only
    std::atomic<size_t> nextReadBack{0};
    std::atomic<size_t> filesReadBack{0};
    std::mutex folderMutex;
    QSet<QString> knownFolders; // relative paths checked or created, guarded by folderMutex
    QSet<QString> changedFolders; // relative, "" the destination; to flush at the end; guarded by folderMutex
    std::unique_ptr<VolumeFlush> volume; // from prepareDestination on
};

// The whole extraction of a task's archive, with extra workers where the pool has free
// threads: written, flushed and, if the task says so, read back. True when every entry was
// written and verified, else the task's failure says why.
bool extractAll(CkTask::State &state);

} // namespace ckzip
