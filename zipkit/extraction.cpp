#include "extraction.h"
#include "kitseam.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <numeric>

#include <zlib.h>

namespace ckzip {

namespace {

// Makes text from a bare error code, for zip_fclose: the file handle is freed by then, so
// zip_file_strerror can no longer be asked.
QString libzipErrorText(int code)
{
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    // Copied into a QString before zip_error_fini, which may free the text it points to.
    const QString text = QString::fromUtf8(zip_error_strerror(&error));
    zip_error_fini(&error);
    return text;
}

// The entry's path as entryPaths() lists it: a folder's ends in '/', also one that is a
// folder by its attributes alone.
QString listedPath(const Entry &entry)
{
    return entry.isDir && !entry.name.endsWith(QLatin1Char('/')) ? entry.name + QLatin1Char('/') : entry.name;
}

} // namespace

bool Extraction::prepareDestination()
{
    // Never created here: a drive that went away leaves a path that, made anew, would be
    // a folder on another disk.
    if (!QFileInfo(state.destination).isDir()) {
        fail(Failure::Write, QString(), QStringLiteral("The folder \"%1\" does not exist.").arg(state.destination));
        return false;
    }
    // Made before the first write. On Linux the constructor opens the destination, and finishFlush
    // later calls syncfs on that descriptor; if the open failed, the error is kept and comes out
    // in finishFlush.
    volume = std::make_unique<VolumeFlush>(state.destination);
    return true;
}

// Collects the folders the entries lie in, with all their parents, and deletes files there whose
// names look like pending ones. It must run before the workers start, or it could delete files
// they are still writing. A file that cannot be removed stays and does not fail the extraction.
void Extraction::removeLeftovers()
{
    QSet<QString> folders{QString()};
    for (const Entry &entry : state.entries) {
        const int slash = entry.name.lastIndexOf(QLatin1Char('/'), entry.isDir ? -2 : -1);
        // For the file "a/b/c.txt" this adds "a/b" and then "a". The search for a folder's name
        // starts at -2, the last character but one, to pass over its closing slash. Stopping at 0
        // also keeps end - 1 from going negative, which Qt would count from the end of the string.
        for (int end = slash; end > 0; end = entry.name.lastIndexOf(QLatin1Char('/'), end - 1))
            folders.insert(entry.name.left(end));
        if (entry.isDir)
            folders.insert(entry.name.left(entry.name.size() - 1));
    }
    // Matches a name such as "setup.exe.ck0a1b2c3d": eight hex digits, the width of the 32-bit
    // number PendingFile::open draws, at the very end.
    static const QRegularExpression pendingName(QStringLiteral("\\.ck[0-9a-f]{8}$"),
                                                QRegularExpression::CaseInsensitiveOption);
    for (const QString &folder : std::as_const(folders)) {
        const QString path = folder.isEmpty() ? state.destination : pathOf(folder);
        const QFileInfo info(path);
        if (!info.isDir() || info.isSymbolicLink() || info.isJunction())
            continue;
        const QFileInfoList files = QDir(path).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
        for (const QFileInfo &file : files) {
            if (!file.isSymbolicLink() && pendingName.match(file.fileName()).hasMatch())
                QFile::remove(file.filePath());
        }
    }
}

// Reads the entry at the same index through za and compares it with what was noted earlier.
// verifyAll does this for the whole list on the first handle, and workerLoop again for each entry
// it takes, since an extra worker opens the archive anew and could meet a changed file.
bool Extraction::sameAsOpened(zip_t *za, const Entry &opened)
{
    Entry now;
    QString error;
    if (!readEntry(za, opened.index, &now, &error)) {
        fail(Failure::Archive, listedPath(opened), error);
        return false;
    }
    // The CRC-32 too: it is what the files read back are compared with.
    if (now.name != opened.name || now.isDir != opened.isDir || now.size != opened.size || now.crc != opened.crc) {
        fail(Failure::Archive, listedPath(opened),
             QStringLiteral("The archive \"%1\" changed after it was opened (entry \"%2\").")
                 .arg(state.archivePath, now.name));
        return false;
    }
    return true;
}

bool Extraction::verifyAll(zip_t *za)
{
    const zip_int64_t count = zip_get_num_entries(za, 0);
    // The loop below looks only at the indices in state.entries, so an entry added to the archive
    // would slip past it; the count catches that.
    if (count < 0 || zip_uint64_t(count) != state.archiveCount) {
        fail(Failure::Archive, QString(),
             QStringLiteral("The archive \"%1\" changed after it was opened.").arg(state.archivePath));
        return false;
    }
    for (const Entry &entry : state.entries) {
        if (!sameAsOpened(za, entry))
            return false;
    }
    return true;
}

bool Extraction::startTurns()
{
    return passTurn(0);
}

// Sorts indices and leaves state.entries as it is. Sizes 5, 9, 5 give the order 1, 0, 2: the sort
// is stable, so equal sizes keep their order. It must be done before the workers start, because
// they read order without a lock.
void Extraction::planOrder(bool largestFirst)
{
    order.resize(state.entries.size());
    std::iota(order.begin(), order.end(), size_t(0));
    if (largestFirst) {
        // Workers take the next entry from one queue, so big entries first keeps them even at the end.
        std::stable_sort(order.begin(), order.end(), [this](size_t a, size_t b) {
            return state.entries[a].size > state.entries[b].size;
        });
    }
}

bool Extraction::ensureFolder(const QString &relative)
{
    if (relative.isEmpty())
        return true;
    // Held for the whole chain of parents, so two workers cannot race to create the same folder.
    // The recursion stays in ensureFolderLocked because a std::mutex must not be locked twice by
    // one thread.
    std::lock_guard<std::mutex> lock(folderMutex);
    return ensureFolderLocked(relative);
}

// Needs folderMutex held. For "a/b/c" it goes down to "a" first, then creates or checks "a/b" and
// "a/b/c" on the way back. A path in knownFolders ends the recursion early, so its check on the
// disk is not repeated.
bool Extraction::ensureFolderLocked(const QString &relative)
{
    if (knownFolders.contains(relative))
        return true;
    const int slash = relative.lastIndexOf(QLatin1Char('/'));
    if (slash > 0 && !ensureFolderLocked(relative.left(slash)))
        return false;
    // One level at a time, never through a link: what is created stays below the destination.
    const QString path = pathOf(relative);
    const QString listed = relative + QLatin1Char('/');
    const QFileInfo info(path);
    // Asked before exists(), which follows links: a link to nothing would look like a missing
    // folder.
    if (info.isSymbolicLink() || info.isJunction()) {
        fail(Failure::Write, listed, QStringLiteral("\"%1\" is a link, not a folder.").arg(path));
        return false;
    }
    if (!info.exists()) {
        // A failed mkdir is no error if the folder is there by now, for example because another
        // program has just created it.
        if (!QDir().mkdir(path) && !QFileInfo(path).isDir()) {
            fail(Failure::Write, listed, QStringLiteral("Cannot create the folder \"%1\".").arg(path));
            return false;
        }
        // The new folder's name lives in its parent.
        changedFolders.insert(relative);
        // Inserted directly, not through changedFolder, which would lock folderMutex a second
        // time.
        changedFolders.insert(slash > 0 ? relative.left(slash) : QString());
    } else if (!info.isDir()) {
        fail(Failure::Write, listed, QStringLiteral("\"%1\" exists and is not a folder.").arg(path));
        return false;
    }
    knownFolders.insert(relative);
    return true;
}

void Extraction::readFailed(const Entry &entry, const QString &libzipText)
{
    // A cancel ends a read waiting for bytes still to come; it is no fault of the archive.
    if (stopRequested())
        return;
    const QString why = state.package ? state.package->abandonedWhy() : QString();
    fail(Failure::Archive, entry.name,
         QStringLiteral("Cannot read archive entry \"%1\": %2").arg(entry.name, why.isEmpty() ? libzipText : why));
}

bool Extraction::closeEntry(zip_file_t *file, const Entry &entry, quint64 done, Sha256 *hash)
{
    // Reading to the end is what makes libzip compare the CRC; its verdict comes back here too.
    const int closed = zip_fclose(file);
    if (closed != 0) {
        fail(Failure::Archive, entry.name,
             QStringLiteral("Cannot read archive entry \"%1\": %2").arg(entry.name, libzipErrorText(closed)));
        return false;
    }
    if (done != entry.size) {
        fail(Failure::Archive, entry.name,
             QStringLiteral("Archive entry \"%1\" gave %2 bytes instead of %3.").arg(entry.name).arg(done).arg(entry.size));
        return false;
    }
    return !hash || sameAsListed(entry, hash->result());
}

bool Extraction::sameAsListed(const Entry &entry, const QByteArray &sha256)
{
    const auto expected = state.expectedSha256.constFind(entry.name);
    if (expected == state.expectedSha256.constEnd() || *expected == sha256)
        return true;
    fail(Failure::Archive, entry.name,
         QStringLiteral("Archive entry \"%1\" does not give the listed SHA-256.").arg(entry.name));
    return false;
}

namespace {

// Closes an entry opened in the archive unless taken back for zip_fclose's verdict.
struct EntryCloser {
    void operator()(zip_file_t *file) const { zip_fclose(file); }
};
using OpenEntry = std::unique_ptr<zip_file_t, EntryCloser>;

// Only the entries a SHA-256 is expected of are hashed.
std::unique_ptr<Sha256> hashFor(const QHash<QString, QByteArray> &expected, const Entry &entry)
{
    if (!expected.contains(entry.name))
        return nullptr;
    return std::make_unique<Sha256>();
}

} // namespace

std::unique_ptr<PendingFile> Extraction::writeFile(zip_t *za, const Entry &entry, char *buffer)
{
    const int slash = entry.name.lastIndexOf(QLatin1Char('/'));
    if (slash > 0 && !ensureFolder(entry.name.left(slash)))
        return nullptr;

    const QString target = pathOf(entry.name);
    auto out = std::make_unique<PendingFile>(target);
    if (!out->open()) {
        fail(Failure::Write, entry.name,
             QStringLiteral("Cannot write in the folder of \"%1\": %2").arg(target, out->errorString()));
        return nullptr;
    }
    zip_file_t *file = zip_fopen_index(za, entry.index, 0);
    if (!file) {
        readFailed(entry, QString::fromUtf8(zip_strerror(za)));
        return nullptr;
    }
    const std::unique_ptr<Sha256> hash = hashFor(state.expectedSha256, entry);
    quint64 done = 0;
    for (;;) {
        if (stopRequested()) {
            zip_fclose(file);
            return nullptr;
        }
        const zip_int64_t n = zip_fread(file, buffer, ChunkSize);
        if (n < 0) {
            readFailed(entry, QString::fromUtf8(zip_file_strerror(file)));
            zip_fclose(file);
            return nullptr;
        }
        if (n == 0)
            break;
        if (hash)
            hash->addData(buffer, qsizetype(n));
        if (!out->write(buffer, n)) {
            fail(Failure::Write, entry.name, QStringLiteral("Cannot write \"%1\": %2").arg(target, out->errorString()));
            zip_fclose(file);
            return nullptr;
        }
        done += quint64(n);
        QString error;
        if (!out->flushSlices(&error)) {
            fail(Failure::Flush, entry.name, QStringLiteral("Cannot write \"%1\" to the drive: %2").arg(target, error));
            zip_fclose(file);
            return nullptr;
        }
        countOnDevice(*out);
        reachPoint(SeamPoint::Chunk);
    }
    if (!closeEntry(file, entry, done, hash.get()))
        return nullptr;
    return out;
}

bool Extraction::settleOldest(std::deque<Unsettled> &unsettled)
{
    const Unsettled oldest = std::move(unsettled.front());
    unsettled.pop_front();
    return settle(*oldest.file, *oldest.entry);
}

bool Extraction::settle(PendingFile &file, const Entry &entry)
{
    const QString &name = entry.name;
    const QString target = pathOf(name);
    QString error;
    // Before the commit: a name in place must never stand for bytes not yet on the drive.
    // Without the flush of each file, a run cut short is undone by the caller: what is left
    // of the file still reaches the device before it counts, but with no barrier per file.
    const bool flushed = state.flushEachFile ? file.flushToDevice(&error) : file.flushUncounted(&error);
    if (!flushed) {
        fail(Failure::Flush, name, QStringLiteral("Cannot write \"%1\" to the drive: %2").arg(target, error));
        return false;
    }
    countOnDevice(file);
    if (!file.commit(&error)) {
        fail(Failure::Write, name, QStringLiteral("Cannot replace \"%1\": %2").arg(target, error));
        return false;
    }
    const int slash = name.lastIndexOf(QLatin1Char('/'));
    changedFolder(slash > 0 ? name.left(slash) : QString());
    written.fetch_add(1);
    return true;
}

void Extraction::changedFolder(const QString &relative)
{
    std::lock_guard<std::mutex> lock(folderMutex);
    changedFolders.insert(relative);
}

// Reads changedFolders without the lock, so every worker must have ended. The list matters only
// where VolumeFlush syncs folder by folder; on Linux one syncfs covers the file system, and on
// Windows finish does nothing.
bool Extraction::finishFlush()
{
    // Reverse order of the names puts every folder before the one holding it, the destination last.
    QStringList folders;
    for (const QString &folder : std::as_const(changedFolders))
        folders.append(folder.isEmpty() ? state.destination : pathOf(folder));
    // For example "/d/a/b", "/d/a", "/d": a path sorts after its own beginning, and the descending
    // order turns that round.
    std::sort(folders.begin(), folders.end(), std::greater<QString>());
    QString path;
    QString error;
    if (!volume->finish(folders, &path, &error)) {
        fail(Failure::Flush, QString(), QStringLiteral("Cannot write \"%1\" to the drive: %2").arg(path, error));
        return false;
    }
    return true;
}

void Extraction::planReadBack()
{
    // The order they were written in: on a stick that wraps late writes onto earlier
    // blocks, the first files are the ones damaged, and all is read only now, at the end.
    readBackOrder.clear();
    for (const size_t index : order) {
        if (!state.entries[index].isDir)
            readBackOrder.push_back(index);
    }
}

void Extraction::readBackLoop()
{
    UncachedReader reader;
    while (!stopRequested()) {
        // One counter runs over two lists. With 3 written files and 2 in alsoReadBack, slots 0 to
        // 2 are the written ones, 3 and 4 become indices 0 and 1 of the second list, and slot 5
        // ends the loop.
        const size_t slot = nextReadBack.fetch_add(1);
        if (slot >= readBackOrder.size() + state.alsoReadBack.size())
            break;
        const bool same = slot < readBackOrder.size()
            ? readBackFile(reader, state.entries[readBackOrder[slot]])
            : readBackUnwritten(reader, state.alsoReadBack[slot - readBackOrder.size()]);
        if (!same)
            break;
        filesReadBack.fetch_add(1);
    }
}

bool Extraction::readBackFile(UncachedReader &reader, const Entry &entry)
{
    const QString target = pathOf(entry.name);
    quint64 got = 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    bool stopped = false;
    const int error = reader.read(target.toUtf8().toStdString(), [&](const char *data, std::size_t size) {
        if (stopRequested()) {
            stopped = true;
            return false;
        }
        // Bytes past the entry's end are not work done, and no CRC is needed to tell they differ.
        const quint64 expected = entry.size - std::min(got, entry.size);
        const quint64 counted = std::min<quint64>(size, expected);
        crc = crc32(crc, reinterpret_cast<const Bytef *>(data), uInt(counted));
        got += size;
        state.addDone(counted);
        reachPoint(SeamPoint::ReadBackChunk);
        return got <= entry.size;
    });
    if (stopped)
        return false;
    if (error != 0) {
        fail(Failure::ReadBack, entry.name,
             QStringLiteral("Cannot read \"%1\" back from the drive: %2").arg(target, qt_error_string(error)));
        return false;
    }
    if (got > entry.size) {
        fail(Failure::ReadBack, entry.name,
             QStringLiteral("\"%1\" on the drive is longer than the %2 bytes written.").arg(target).arg(entry.size));
        return false;
    }
    if (got < entry.size) {
        fail(Failure::ReadBack, entry.name,
             QStringLiteral("The drive gave back %1 of the %2 bytes written to \"%3\".").arg(got).arg(entry.size).arg(target));
        return false;
    }
    if (quint32(crc) != entry.crc) {
        fail(Failure::ReadBack, entry.name,
             QStringLiteral("The drive gave back other bytes of \"%1\" than were written (CRC-32 %2 instead of %3).")
                 .arg(target)
                 .arg(quint32(crc), 8, 16, QLatin1Char('0'))
                 .arg(entry.crc, 8, 16, QLatin1Char('0')));
        return false;
    }
    return true;
}

bool Extraction::readBackUnwritten(UncachedReader &reader, const CkZip::ExpectedEntry &file)
{
    const QString target = pathOf(file.name);
    // Never through a link: what is proven must be the file on the drive at that path.
    const QStringList parts = file.name.split(QLatin1Char('/'));
    QString relative;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        relative = i == 0 ? parts[i] : relative + QLatin1Char('/') + parts[i];
        const QFileInfo info(pathOf(relative));
        const bool last = i + 1 == parts.size();
        if (info.isSymbolicLink() || info.isJunction() || (last ? !info.isFile() : !info.isDir())) {
            fail(Failure::ReadBack, file.name,
                 QStringLiteral("\"%1\" on the drive is no longer the file it held.").arg(target));
            return false;
        }
    }
    quint64 got = 0;
    Sha256 hash;
    bool stopped = false;
    const int error = reader.read(target.toUtf8().toStdString(), [&](const char *data, std::size_t size) {
        if (stopRequested()) {
            stopped = true;
            return false;
        }
        const quint64 counted = std::min<quint64>(size, file.size - std::min(got, file.size));
        hash.addData(data, qsizetype(counted));
        got += size;
        state.addDone(counted);
        reachPoint(SeamPoint::ReadBackChunk);
        return got <= file.size;
    });
    if (stopped)
        return false;
    if (error != 0) {
        fail(Failure::ReadBack, file.name,
             QStringLiteral("Cannot read \"%1\" back from the drive: %2").arg(target, qt_error_string(error)));
        return false;
    }
    if (got != file.size || hash.result() != file.sha256) {
        fail(Failure::ReadBack, file.name,
             QStringLiteral("The drive gave back other bytes of \"%1\" than it held before (%2 bytes, %3 expected).")
                 .arg(target)
                 .arg(got)
                 .arg(file.size));
        return false;
    }
    return true;
}

// Writing and settling overlap: a finished file waits in unsettled while its bytes go to the drive
// and the next entry is inflated. fetch_add gives each slot to one worker. za must belong to this
// worker alone.
void Extraction::workerLoop(zip_t *za)
{
    const std::unique_ptr<char[]> buffer(new char[ChunkSize]);
    std::deque<Unsettled> unsettled;
    quint64 unsettledBytes = 0;
    while (!stopRequested()) {
        const size_t slot = next.fetch_add(1);
        if (slot >= order.size())
            break;
        const Entry &entry = state.entries[order[slot]];
        // The directory was checked before anything was written; this handle is checked again here.
        if (!sameAsOpened(za, entry))
            break;
        if (entry.isDir) {
            QString folder = entry.name;
            if (folder.endsWith(QLatin1Char('/')))
                folder.chop(1);
            if (!ensureFolder(folder))
                break;
            // A folder has nothing to settle, so it counts at once; allWritten expects folders and
            // files together to reach the number of entries.
            written.fetch_add(1);
            continue;
        }
        std::unique_ptr<PendingFile> out = writeFile(za, entry, buffer.get());
        if (!out)
            break;
        out->startFlush();
        unsettled.push_back({std::move(out), &entry});
        unsettledBytes += entry.size;
        bool settled = true;
        // A ninth small file settles the oldest one, and so does a second file of 3 MiB after a
        // first of 3 MiB, as 6 MiB is over the limit. A single file may exceed the limit: it stays
        // until another is written or the loop ends.
        while (settled && unsettled.size() > 1
               && (unsettled.size() > UnsettledFiles || unsettledBytes > UnsettledBytes)) {
            // Subtracted first, because settleOldest takes the front element out of the queue.
            unsettledBytes -= unsettled.front().entry->size;
            settled = settleOldest(unsettled);
        }
        // Leads to the loop below, which still settles this worker's remaining files until one
        // fails; those left after that are deleted with the queue.
        if (!settled)
            break;
    }
    // Files written in full before a cancel or a failure go in place all the same.
    while (!unsettled.empty() && settleOldest(unsettled)) {
    }
}

bool Extraction::waitTurn(size_t slot)
{
    std::unique_lock<std::mutex> lock(turnMutex);
    while (turn != slot) {
        if (stopRequested())
            return false;
        // Timed: a cancel or another worker's failure is not told to this condition variable.
        turnChanged.wait_for(lock, std::chrono::milliseconds(20));
    }
    return !stopRequested();
}

bool Extraction::passTurn(size_t slot)
{
    // The folders next in order are made here, in turn, so no worker waits for them and
    // none stops inflating ahead to make one.
    size_t to = slot;
    bool made = true;
    for (; to < order.size() && state.entries[order[to]].isDir; ++to) {
        QString folder = state.entries[order[to]].name;
        if (folder.endsWith(QLatin1Char('/')))
            folder.chop(1);
        if (!(made = ensureFolder(folder)))
            break;
        written.fetch_add(1);
    }
    {
        std::lock_guard<std::mutex> lock(turnMutex);
        turn = to;
    }
    turnChanged.notify_all();
    return made;
}

bool Extraction::writeInTurn(zip_t *za, const Entry &entry, size_t slot, char *ahead)
{
    const int slash = entry.name.lastIndexOf(QLatin1Char('/'));
    // Its turn already (always so with one worker): its folder is made before it is inflated,
    // as the entries before it are done with the drive.
    bool inTurn = false;
    {
        std::lock_guard<std::mutex> lock(turnMutex);
        inTurn = turn == slot;
    }
    if (inTurn && slash > 0 && !ensureFolder(entry.name.left(slash)))
        return false;
    OpenEntry file(zip_fopen_index(za, entry.index, 0));
    if (!file) {
        readFailed(entry, QString::fromUtf8(zip_strerror(za)));
        return false;
    }
    const std::unique_ptr<Sha256> hash = hashFor(state.expectedSha256, entry);
    quint64 done = 0;
    bool end = false;
    // Fills ahead with up to capacity bytes of the entry, one chunk at a time so a stop is seen.
    const auto inflate = [&](quint64 capacity, quint64 *filled) {
        *filled = 0;
        while (!end && *filled < capacity) {
            if (stopRequested())
                return false;
            const zip_int64_t n = zip_fread(file.get(), ahead + *filled, std::min<quint64>(ChunkSize, capacity - *filled));
            if (n < 0) {
                readFailed(entry, QString::fromUtf8(zip_file_strerror(file.get())));
                return false;
            }
            if (n == 0) {
                end = true;
                break;
            }
            if (hash)
                hash->addData(ahead + *filled, qsizetype(n));
            *filled += quint64(n);
            done += quint64(n);
            reachPoint(SeamPoint::Chunk);
        }
        return true;
    };
    quint64 filled = 0;
    if (!inflate(AheadBytes, &filled) || !waitTurn(slot))
        return false;
    if (slash > 0 && !ensureFolder(entry.name.left(slash)))
        return false;
    const QString target = pathOf(entry.name);
    PendingFile out(target);
    if (!out.open()) {
        fail(Failure::Write, entry.name,
             QStringLiteral("Cannot write in the folder of \"%1\": %2").arg(target, out.errorString()));
        return false;
    }
    const auto write = [&](quint64 size) {
        for (quint64 at = 0; at < size; at += WritePiece) {
            if (stopRequested())
                return false;
            const qint64 piece = qint64(std::min<quint64>(WritePiece, size - at));
            if (!out.write(ahead + at, piece)) {
                fail(Failure::Write, entry.name, QStringLiteral("Cannot write \"%1\": %2").arg(target, out.errorString()));
                return false;
            }
            QString error;
            if (!out.flushSlices(&error)) {
                fail(Failure::Flush, entry.name, QStringLiteral("Cannot write \"%1\" to the drive: %2").arg(target, error));
                return false;
            }
            countOnDevice(out);
        }
        return true;
    };
    if (!write(filled))
        return false;
    // Past what fits ahead: inflated here, holding the turn, a piece at a time.
    while (!end) {
        if (!inflate(WritePiece, &filled) || !write(filled))
            return false;
    }
    return closeEntry(file.release(), entry, done, hash.get()) && settle(out, entry);
}

void Extraction::orderedLoop(zip_t *za)
{
    const std::unique_ptr<char[]> ahead(new char[AheadBytes]);
    while (!stopRequested()) {
        const size_t slot = next.fetch_add(1);
        if (slot >= order.size())
            break;
        const Entry &entry = state.entries[order[slot]];
        // The directory was checked before anything was written; this handle is checked again here.
        if (!sameAsOpened(za, entry))
            break;
        // A folder is made by the worker that passes the turn on to it.
        if (entry.isDir)
            continue;
        if (!writeInTurn(za, entry, slot, ahead.get()) || !passTurn(slot + 1))
            break;
    }
}

} // namespace ckzip
