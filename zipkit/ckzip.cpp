/*
 * Opens a ZIP archive, checks its directory and hands what it found to extraction tasks.
 * readDirectory does the reading on a CkTask::State, either directly in OpenZip or as the work of
 * a task for the asynchronous opens. Those leave their state in Private::opening, and the next
 * accessor or UnzipAsync collects the result through takeOpened once the task has ended.
 * UnzipAsync copies the entries and settings into a new state, so a setter counts only for tasks
 * made after it.
 */
#include "ckzip.h"
#include "cktask.h"
#include "archiveentry.h"
#include "archivefile.h"
#include "sha256.h"
#include "taskstate.h"

#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <algorithm>

#include <memory>
#include <vector>

namespace ckzip {

namespace {

// Keeps the expected entries only, each with its size and, read through, its SHA-256 (of a
// package still arriving, as it is written).
bool keepExpected(zip_t *za, CkTask::State &state, std::vector<Entry> *entries, quint64 *total, QString *error)
{
    // Points into *entries, so that vector must stay untouched until the kept entries have been
    // copied out of it.
    QHash<QString, const Entry *> byName;
    for (const Entry &entry : *entries)
        byName.insert(entry.name, &entry);
    std::vector<Entry> kept;
    quint64 keptBytes = 0;
    std::vector<char> buffer(256 * 1024);
    for (const CkZip::ExpectedEntry &expected : state.expected) {
        const Entry *found = byName.value(expected.name);
        // A name not in the directory gives null here. The size is compared before any data is
        // read, so an entry of another length is refused cheaply.
        if (!found || found->size != expected.size) {
            *error = QStringLiteral("Archive entry \"%1\" is not in the directory as listed.").arg(expected.name);
            return false;
        }
        if (!found->isDir && !state.package) {
            zip_file_t *file = zip_fopen_index(za, found->index, 0);
            if (!file) {
                *error = QStringLiteral("Cannot read archive entry \"%1\": %2")
                             .arg(expected.name, QString::fromUtf8(zip_strerror(za)));
                return false;
            }
            Sha256 hash;
            quint64 read = 0;
            for (;;) {
                // Returns with error left empty; readDirectory asks cancelRequested again to tell
                // this from a bad archive.
                if (state.cancelRequested()) {
                    zip_fclose(file);
                    return false;
                }
                const zip_int64_t n = zip_fread(file, buffer.data(), buffer.size());
                if (n < 0) {
                    *error = QStringLiteral("Cannot read archive entry \"%1\": %2")
                                 .arg(expected.name, QString::fromUtf8(zip_file_strerror(file)));
                    zip_fclose(file);
                    return false;
                }
                // Reading on until 0 also lets libzip compare the entry's CRC, which it does only
                // at the end of the data.
                if (n == 0)
                    break;
                read += quint64(n);
                hash.addData(buffer.data(), qsizetype(n));
            }
            zip_fclose(file);
            if (read != expected.size || hash.result() != expected.sha256) {
                *error = QStringLiteral("Archive entry \"%1\" is not the listed one.").arg(expected.name);
                return false;
            }
        }
        kept.push_back(*found);
        keptBytes += found->size;
    }
    // In the archive's order, as a whole extraction writes them.
    std::sort(kept.begin(), kept.end(), [](const Entry &a, const Entry &b) { return a.index < b.index; });
    *entries = std::move(kept);
    *total = keptBytes;
    return true;
}

} // namespace

// Fills state's entries, totalBytes and archiveCount, or records a failure and returns false. The
// entries and their total are gathered in locals and stored only at the end, so a failed or
// cancelled reading leaves none behind. It runs on whichever thread calls it and looks for a
// cancel before each entry.
bool readDirectory(CkTask::State &state)
{
    const QString &path = state.archivePath;
    state.entries.clear();
    state.totalBytes = 0;
    const auto fail = [&state](const QString &text) {
        state.fail(CkTask::Failure::Archive, QString(), text);
        return false;
    };
    // Of a package still arriving only the directory is there, in memory; the file may not be yet.
    if (!state.package) {
        const QFileInfo info(path);
        if (!info.exists())
            return fail(QStringLiteral("The archive \"%1\" does not exist.").arg(path));
        if (!info.isFile())
            return fail(QStringLiteral("\"%1\" is not a file.").arg(path));
    }
    // Shorter than an end-of-directory record; libzip would take an empty file for an empty archive.
    if ((state.package ? state.package->size() : QFileInfo(path).size()) < 22)
        return fail(QStringLiteral("\"%1\" is not a ZIP archive.").arg(path));

    QString libzipError;
    // The consistency check reads every entry's local header, which a partial file lacks, and
    // an arriving one has not yet.
    zip_t *za = state.package ? openArrivingArchive(state.package, nullptr, &libzipError)
                              : openArchive(path, state.partial ? ZIP_RDONLY : ZIP_RDONLY | ZIP_CHECKCONS, &libzipError);
    if (!za)
        return fail(QStringLiteral("Cannot open \"%1\" as a ZIP archive: %2").arg(path, libzipError));

    // From here on each way out must call zip_discard first. A negative count skips both the
    // reserve and the loop and is reported after them.
    const zip_int64_t count = zip_get_num_entries(za, 0);
    std::vector<Entry> entries;
    entries.reserve(count > 0 ? size_t(count) : 0);
    QSet<QString> seen;
    quint64 total = 0;
    QString error;
    for (zip_int64_t i = 0; i < count && error.isEmpty(); ++i) {
        if (state.cancelRequested()) {
            zip_discard(za);
            state.fail(CkTask::Failure::Cancelled, QString(), QStringLiteral("Cancelled."));
            return false;
        }
        Entry entry;
        // readEntry sets error when it returns false, and that text is what makes the checks after
        // the loop fail.
        if (!readEntry(za, zip_uint64_t(i), &entry, &error))
            break;
        // The drive's file system ignores case, so such twins would overwrite each other.
        QString key = entry.name.toCaseFolded();
        // Without the slash a folder and a file of the same name clash too: "Docs/" and "docs"
        // both become "docs", and the second is refused.
        if (key.endsWith(QLatin1Char('/')))
            key.chop(1);
        if (seen.contains(key)) {
            error = QStringLiteral("Archive entry \"%1\" appears more than once.").arg(entry.name);
            break;
        }
        seen.insert(key);
        total += entry.size;
        entries.push_back(std::move(entry));
    }
    if (count < 0)
        error = QStringLiteral("Cannot read the directory of \"%1\".").arg(path);
    if (error.isEmpty() && state.partial) {
        // Copied before keepExpected narrows entries to the expected ones, so that the whole
        // archive can still be listed.
        state.directory = entries;
        if (!keepExpected(za, state, &entries, &total, &error)) {
            zip_discard(za);
            if (state.cancelRequested()) {
                state.fail(CkTask::Failure::Cancelled, QString(), QStringLiteral("Cancelled."));
                return false;
            }
            return fail(error);
        }
    }
    zip_discard(za);
    if (!error.isEmpty())
        return fail(error);

    state.entries = std::move(entries);
    state.totalBytes = total;
    // Counts the archive's entries, not the kept ones: with 3 of 10 expected, entries holds 3 and
    // this is 10.
    state.archiveCount = quint64(count);
    return true;
}

} // namespace ckzip

// Holds the open archive, the settings for later extractions and the open still under way. What
// describes the archive is meaningful only while open is true; the settings survive both a failed
// open and a new one. It has no lock of its own.
struct CkZip::Private {
    bool open = false;
    bool readBack = true;
    std::vector<CkZip::ExpectedEntry> alsoReadBack;
    QHash<QString, QByteArray> expectedSha256;
    int writers = 1;
    bool flushEachFile = true;
    QString path;
    // Of an archive opened by OpenArrivingZipAsync; null otherwise.
    std::shared_ptr<ArrivingPackage> package;
    std::vector<ckzip::Entry> entries;
    // Of a partial archive, its whole directory; empty otherwise, where entries is all of it.
    std::vector<ckzip::Entry> directory;
    bool partial = false;
    quint64 totalBytes = 0;
    quint64 archiveCount = 0;
    QString error;
    // The task of the last OpenZipAsync, until its result is taken over.
    std::shared_ptr<CkTask::State> opening;

    // Closes the archive and keeps text as the reason; the asynchronous opens pass an empty text
    // just to reset. path and archiveCount keep their old values, which nothing reads while open
    // is false.
    bool fail(const QString &text)
    {
        open = false;
        entries.clear();
        directory.clear();
        partial = false;
        package.reset();
        totalBytes = 0;
        error = text;
        return false;
    }

    // Takes over what the directory reading found, once its task has ended.
    void takeOpened()
    {
        if (!opening)
            return;
        const ckzip::Stage stage = opening->stage.load();
        // Until the task has ended nothing is taken and open stays false, because starting the
        // open closed the previous archive.
        if (stage != ckzip::Stage::Completed && stage != ckzip::Stage::Aborted && stage != ckzip::Stage::Canceled)
            return;
        const std::shared_ptr<CkTask::State> state = std::move(opening);
        opening.reset();
        // Completed alone is not enough, since a reading that failed also ends there, with ok
        // false. An aborted one counts as cancelled even if its work had succeeded.
        if (stage == ckzip::Stage::Completed && state->ok.load()) {
            open = true;
            path = state->archivePath;
            package = state->package;
            // Moving is possible because the worker no longer touches these once the stage is
            // final.
            entries = std::move(state->entries);
            directory = std::move(state->directory);
            partial = state->partial;
            totalBytes = state->totalBytes;
            archiveCount = state->archiveCount;
            error.clear();
        } else {
            // The ending thread sets the final stage and then the failure under this mutex, so
            // locking it waits until the error is complete. A cancel may leave that error empty.
            std::lock_guard<std::mutex> lock(state->mutex);
            fail(state->error.isEmpty() ? QStringLiteral("Cancelled.") : state->error);
        }
    }
};

CkZip::CkZip()
    : d(new Private)
{
}

CkZip::~CkZip()
{
    // Tasks already made can go on, since each shares ownership of its own state and holds nothing
    // of d.
    delete d;
}

bool CkZip::OpenZip(const QString &path)
{
    // Drops an asynchronous open not yet taken over, whose result would otherwise replace this one
    // later.
    d->opening.reset();
    CkTask::State state;
    state.archivePath = path;
    // Runs on the calling thread without a task, so it returns only when the directory has been
    // read and there is nothing to cancel.
    if (!ckzip::readDirectory(state))
        return d->fail(state.error);
    d->open = true;
    d->path = path;
    d->package.reset();
    d->entries = std::move(state.entries);
    d->directory.clear();
    d->partial = false;
    d->totalBytes = state.totalBytes;
    d->archiveCount = state.archiveCount;
    d->error.clear();
    return true;
}

CkTask *CkZip::OpenZipAsync(const QString &path)
{
    // Closes the current archive at once: until the new task has ended, isOpen() is false.
    d->fail(QString());
    auto state = std::make_shared<CkTask::State>();
    state->work = ckzip::Work::ReadDirectory;
    state->archivePath = path;
    // Shared with the task, so the result can still be taken over after the caller has deleted an
    // ended task. Another open replaces it, and this one's result is then dropped.
    d->opening = state;
    return new CkTask(std::move(state));
}

CkTask *CkZip::OpenPartialZipAsync(const QString &path, const QList<ExpectedEntry> &only)
{
    d->fail(QString());
    auto state = std::make_shared<CkTask::State>();
    state->work = ckzip::Work::ReadDirectory;
    state->archivePath = path;
    // Makes readDirectory skip the consistency check, keep only the listed entries and fail when
    // one is missing. An empty list therefore opens with no entries, not with all of them.
    state->partial = true;
    state->expected.assign(only.begin(), only.end());
    d->opening = state;
    return new CkTask(std::move(state));
}

CkTask *CkZip::OpenArrivingZipAsync(std::shared_ptr<ArrivingPackage> package,
                                    const std::optional<QList<ExpectedEntry>> &only)
{
    d->fail(QString());
    auto state = std::make_shared<CkTask::State>();
    state->work = ckzip::Work::ReadDirectory;
    state->archivePath = package ? package->path() : QString();
    // No list at all opens the whole package, while a list that is present but empty keeps no
    // entries.
    state->partial = only.has_value();
    if (only)
        state->expected.assign(only->begin(), only->end());
    // Moved only after path() was read from it. A null package leaves an empty path, and
    // readDirectory then fails as for a file that does not exist.
    state->package = std::move(package);
    d->opening = state;
    return new CkTask(std::move(state));
}

bool CkZip::isOpen() const
{
    d->takeOpened();
    return d->open;
}

QString CkZip::lastErrorText() const
{
    d->takeOpened();
    return d->error;
}

// Returns a task that is loaded but not yet queued: the caller owns it and starts it with Run().
// On null the reason is in lastErrorText(); a missing destination does not close the archive.
CkTask *CkZip::UnzipAsync(const QString &destination)
{
    d->takeOpened();
    // Also the case while an asynchronous open has not ended yet.
    if (!d->open) {
        d->error = QStringLiteral("No archive is open.");
        return nullptr;
    }
    if (destination.isEmpty()) {
        // Joining would give paths from the root of the file system.
        d->error = QStringLiteral("No destination folder given.");
        return nullptr;
    }
    // Entries and settings are copied, not moved, so the archive stays open and can be extracted
    // again.
    auto state = std::make_shared<CkTask::State>();
    state->archivePath = d->path;
    state->package = d->package;
    state->destination = destination;
    state->expectedSha256 = d->expectedSha256;
    state->writers = d->writers;
    state->flushEachFile = d->flushEachFile;
    state->entries = d->entries;
    state->totalBytes = d->totalBytes;
    state->archiveCount = d->archiveCount;
    state->readBack = d->readBack;
    // Each byte counts once when written and once when read back: 100 bytes to extract and 30 in
    // alsoReadBack make 2 * 100 + 30 = 230, or just 100 without reading back.
    state->totalWork = d->readBack ? 2 * d->totalBytes : d->totalBytes;
    if (d->readBack) {
        state->alsoReadBack = d->alsoReadBack;
        for (const ExpectedEntry &file : d->alsoReadBack)
            state->totalWork += file.size;
    }
    return new CkTask(std::move(state));
}

void CkZip::setReadBack(bool on)
{
    d->readBack = on;
}

void CkZip::setAlsoReadBack(const QList<ExpectedEntry> &files)
{
    d->alsoReadBack.assign(files.begin(), files.end());
}

void CkZip::setExpectedSha256(const QHash<QString, QByteArray> &byName)
{
    d->expectedSha256 = byName;
}

void CkZip::setWriters(int writers)
{
    // A negative number becomes 0, while 0 itself is passed on as it is.
    d->writers = std::max(0, writers);
}

void CkZip::setFlushEachFile(bool on)
{
    d->flushEachFile = on;
}

namespace {

// What entryPaths() and entrySizes() give, made in one pass so the two stay in step.
void listEntries(const std::vector<ckzip::Entry> &entries, QStringList *paths, QList<quint64> *sizes)
{
    // Parents come before what they hold, each path once: "a/b/c.txt" of 9 bytes gives "a/" and
    // "a/b/" with 0, then the file with 9. A later entry "a/" is skipped as already listed.
    QSet<QString> listed;
    const auto add = [&](const QString &path, quint64 size) {
        if (!listed.contains(path)) {
            listed.insert(path);
            paths->append(path);
            sizes->append(size);
        }
    };
    for (const ckzip::Entry &entry : entries) {
        QString name = entry.name;
        if (name.endsWith(QLatin1Char('/')))
            name.chop(1);
        for (int slash = name.indexOf(QLatin1Char('/')); slash > 0; slash = name.indexOf(QLatin1Char('/'), slash + 1))
            add(name.left(slash + 1), 0);
        // A folder may be one by its Unix attributes alone, without the final '/'.
        add(entry.isDir ? name + QLatin1Char('/') : name, entry.size);
    }
}

} // namespace

QStringList CkZip::entryPaths() const
{
    d->takeOpened();
    QStringList paths;
    QList<quint64> sizes;
    if (d->open)
        listEntries(d->entries, &paths, &sizes);
    return paths;
}

QList<quint64> CkZip::entrySizes() const
{
    d->takeOpened();
    QStringList paths;
    QList<quint64> sizes;
    if (d->open)
        listEntries(d->entries, &paths, &sizes);
    return sizes;
}

QList<CkZip::DirectoryEntry> CkZip::directory() const
{
    d->takeOpened();
    QList<DirectoryEntry> list;
    if (!d->open)
        return list;
    // For a partial archive entries holds only the expected ones, so the full list comes from the
    // copy made before narrowing.
    const std::vector<ckzip::Entry> &all = d->partial ? d->directory : d->entries;
    list.reserve(qsizetype(all.size()));
    for (const ckzip::Entry &entry : all)
        list.append({entry.name, entry.size, entry.crc, entry.isDir});
    return list;
}

quint64 CkZip::spaceNeeded(quint64 allocationUnit) const
{
    d->takeOpened();
    if (!d->open)
        return 0;
    // A unit of 0 would divide by zero below; 1 leaves file sizes unrounded.
    const quint64 unit = allocationUnit > 0 ? allocationUnit : 1;
    // A set, because entries share their folders: "a/b/x" and "a/b/y" add "a/b" and "a" once each.
    QSet<QString> folders;
    quint64 bytes = 0;
    for (const ckzip::Entry &entry : d->entries) {
        QString name = entry.name;
        if (entry.isDir) {
            name.chop(1);
            folders.insert(name);
        } else {
            // Rounds up to whole units: 5000 bytes at a unit of 4096 give (5000 + 4095) / 4096 = 2
            // units, so 8192 bytes. An empty file adds nothing.
            bytes += (entry.size + unit - 1) / unit * unit;
        }
        // Folders the entry lies in, named or not.
        for (int slash = name.lastIndexOf(QLatin1Char('/')); slash > 0; slash = name.lastIndexOf(QLatin1Char('/'), slash - 1))
            folders.insert(name.left(slash));
    }
    // Each folder is counted as one unit: two such files of 5000 bytes in "a/b" need 2 * 8192 + 2
    // * 4096 = 24576 bytes.
    return bytes + quint64(folders.size()) * unit;
}
