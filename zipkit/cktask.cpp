#include "cktask.h"
#include "ckinternal.h"
#include "ckzip_testing.h"

#include <QDir>
#include <QFileInfo>
#include <QRunnable>
#include <QRandomGenerator>
#include <QSet>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <numeric>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <cerrno>
#include <cstdio>
#endif

namespace {

// Fixed per worker: memory stays the same whatever the size of the package.
constexpr qint64 ChunkSize = 256 * 1024;
// Below this a second worker costs more than it saves.
constexpr quint64 ParallelMinBytes = 8 * 1024 * 1024;
constexpr int MostWorkers = 4;

std::atomic<CkZipTesting::Hook> testHook{nullptr};
std::atomic<int> maxWorkersOverride{0};

void hookPoint(CkZipTesting::Point point)
{
    if (const CkZipTesting::Hook hook = testHook.load(std::memory_order_acquire))
        hook(point);
}

int workerCount()
{
    const int chosen = std::clamp(QThread::idealThreadCount(), 1, MostWorkers);
    const int limit = maxWorkersOverride.load();
    return limit > 0 ? std::min(chosen, limit) : chosen;
}

class KitPool : public QThreadPool
{
public:
    KitPool() { setMaxThreadCount(std::max(2, workerCount())); }
};

Q_GLOBAL_STATIC(KitPool, kitPool)

// Puts from in place of to in one step, an existing file included; Qt does this only
// inside QSaveFile, which also flushes every file to the disk.
bool replaceFile(const QString &from, const QString &to, QString *error)
{
#ifdef _WIN32
    const QString nativeFrom = QDir::toNativeSeparators(from);
    const QString nativeTo = QDir::toNativeSeparators(to);
    if (MoveFileExW(reinterpret_cast<LPCWSTR>(nativeFrom.utf16()), reinterpret_cast<LPCWSTR>(nativeTo.utf16()),
                    MOVEFILE_REPLACE_EXISTING))
        return true;
    *error = qt_error_string(int(GetLastError()));
#else
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    *error = qt_error_string(errno);
#endif
    return false;
}

// An entry's bytes under a temporary name beside the target, removed unless committed,
// so the target is either the old file or the new one in full.
class PendingFile
{
public:
    explicit PendingFile(const QString &target)
        : target(target)
    {
    }
    ~PendingFile()
    {
        file.close();
        if (created && !committed)
            QFile::remove(file.fileName());
    }
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;

    bool open()
    {
        for (int attempt = 0; attempt < 8; ++attempt) {
            const quint32 suffix = QRandomGenerator::global()->generate();
            file.setFileName(target + QStringLiteral(".ck%1").arg(suffix, 8, 16, QLatin1Char('0')));
            if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
                created = true;
                return true;
            }
            if (!QFileInfo::exists(file.fileName()))
                break; // not a clash of names: the folder cannot be written
        }
        return false;
    }
    bool write(const char *data, qint64 size) { return file.write(data, size) == size; }
    bool commit(QString *error)
    {
        file.close();
        if (file.error() != QFileDevice::NoError) {
            *error = file.errorString();
            return false;
        }
        if (!replaceFile(file.fileName(), target, error))
            return false;
        committed = true;
        return true;
    }
    QString errorString() const { return file.errorString(); }

private:
    const QString target;
    QFile file;
    bool created = false;
    bool committed = false;
};

QString libzipText(int code)
{
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    const QString text = QString::fromUtf8(zip_error_strerror(&error));
    zip_error_fini(&error);
    return text;
}

// One extraction, shared by the task's workers; each worker has its own archive handle.
class Extraction
{
public:
    explicit Extraction(CkTask::State &state)
        : state(state)
    {
    }

    bool prepareDestination();
    bool verifyAll(zip_t *za);
    void planOrder(bool largestFirst);
    void workerLoop(zip_t *za);
    bool allWritten() const { return !failed.load() && written.load() == state.entries.size(); }

    void fail(const QString &text)
    {
        if (!failed.exchange(true))
            state.setError(text);
    }

private:
    bool stopRequested() const
    {
        return failed.load(std::memory_order_relaxed)
            || state.status.load(std::memory_order_acquire) == CkTask::State::CancelRequested;
    }
    QString pathOf(const QString &relative) const
    {
        if (state.destination.endsWith(QLatin1Char('/')))
            return state.destination + relative;
        return state.destination + QLatin1Char('/') + relative;
    }
    bool sameAsOpened(zip_t *za, const ckzip::Entry &opened);
    bool ensureFolder(const QString &relative);
    bool ensureFolderLocked(const QString &relative);
    bool extractFile(zip_t *za, const ckzip::Entry &entry, char *buffer);

    CkTask::State &state;
    std::vector<size_t> order;
    std::atomic<size_t> next{0};
    std::atomic<size_t> written{0};
    std::atomic<bool> failed{false};
    std::mutex folderMutex;
    QSet<QString> knownFolders; // relative paths checked or created, guarded by folderMutex
};

bool Extraction::prepareDestination()
{
    const QString &destination = state.destination;
    if (!QFileInfo(destination).isDir() && !QDir().mkpath(destination)) {
        fail(QStringLiteral("Cannot create the folder \"%1\".").arg(destination));
        return false;
    }
    return true;
}

bool Extraction::sameAsOpened(zip_t *za, const ckzip::Entry &opened)
{
    ckzip::Entry now;
    QString error;
    if (!ckzip::readEntry(za, opened.index, &now, &error)) {
        fail(error);
        return false;
    }
    if (now.name != opened.name || now.isDir != opened.isDir || now.size != opened.size) {
        fail(QStringLiteral("The archive \"%1\" changed after it was opened (entry \"%2\").")
                 .arg(state.archivePath, now.name));
        return false;
    }
    return true;
}

bool Extraction::verifyAll(zip_t *za)
{
    const zip_int64_t count = zip_get_num_entries(za, 0);
    if (count < 0 || size_t(count) != state.entries.size()) {
        fail(QStringLiteral("The archive \"%1\" changed after it was opened.").arg(state.archivePath));
        return false;
    }
    for (const ckzip::Entry &entry : state.entries) {
        if (!sameAsOpened(za, entry))
            return false;
    }
    return true;
}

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
    std::lock_guard<std::mutex> lock(folderMutex);
    return ensureFolderLocked(relative);
}

bool Extraction::ensureFolderLocked(const QString &relative)
{
    if (knownFolders.contains(relative))
        return true;
    const int slash = relative.lastIndexOf(QLatin1Char('/'));
    if (slash > 0 && !ensureFolderLocked(relative.left(slash)))
        return false;
    // One level at a time, never through a link: what is created stays below the destination.
    const QString path = pathOf(relative);
    const QFileInfo info(path);
    if (info.isSymbolicLink() || info.isJunction()) {
        fail(QStringLiteral("\"%1\" is a link, not a folder.").arg(path));
        return false;
    }
    if (!info.exists()) {
        if (!QDir().mkdir(path) && !QFileInfo(path).isDir()) {
            fail(QStringLiteral("Cannot create the folder \"%1\".").arg(path));
            return false;
        }
    } else if (!info.isDir()) {
        fail(QStringLiteral("\"%1\" exists and is not a folder.").arg(path));
        return false;
    }
    knownFolders.insert(relative);
    return true;
}

bool Extraction::extractFile(zip_t *za, const ckzip::Entry &entry, char *buffer)
{
    const int slash = entry.name.lastIndexOf(QLatin1Char('/'));
    if (slash > 0 && !ensureFolder(entry.name.left(slash)))
        return false;

    const QString target = pathOf(entry.name);
    PendingFile out(target);
    if (!out.open()) {
        fail(QStringLiteral("Cannot write in the folder of \"%1\": %2").arg(target, out.errorString()));
        return false;
    }
    zip_file_t *file = zip_fopen_index(za, entry.index, 0);
    if (!file) {
        fail(QStringLiteral("Cannot read archive entry \"%1\": %2").arg(entry.name, QString::fromUtf8(zip_strerror(za))));
        return false;
    }
    quint64 done = 0;
    for (;;) {
        if (stopRequested()) {
            zip_fclose(file);
            return false;
        }
        const zip_int64_t n = zip_fread(file, buffer, ChunkSize);
        if (n < 0) {
            fail(QStringLiteral("Cannot read archive entry \"%1\": %2")
                     .arg(entry.name, QString::fromUtf8(zip_file_strerror(file))));
            zip_fclose(file);
            return false;
        }
        if (n == 0)
            break;
        if (!out.write(buffer, n)) {
            fail(QStringLiteral("Cannot write \"%1\": %2").arg(target, out.errorString()));
            zip_fclose(file);
            return false;
        }
        done += quint64(n);
        state.bytesDone.fetch_add(quint64(n), std::memory_order_relaxed);
        hookPoint(CkZipTesting::Point::Chunk);
    }
    // Reading to the end is what makes libzip compare the CRC; its verdict comes back here too.
    const int closed = zip_fclose(file);
    if (closed != 0) {
        fail(QStringLiteral("Cannot read archive entry \"%1\": %2").arg(entry.name, libzipText(closed)));
        return false;
    }
    if (done != entry.size) {
        fail(QStringLiteral("Archive entry \"%1\" gave %2 bytes instead of %3.").arg(entry.name).arg(done).arg(entry.size));
        return false;
    }
    QString error;
    if (!out.commit(&error)) {
        fail(QStringLiteral("Cannot replace \"%1\": %2").arg(target, error));
        return false;
    }
    return true;
}

void Extraction::workerLoop(zip_t *za)
{
    const std::unique_ptr<char[]> buffer(new char[ChunkSize]);
    for (;;) {
        if (stopRequested())
            return;
        const size_t slot = next.fetch_add(1);
        if (slot >= order.size())
            return;
        const ckzip::Entry &entry = state.entries[order[slot]];
        // The directory was checked before anything was written; this handle is checked again here.
        if (!sameAsOpened(za, entry))
            return;
        bool ok;
        if (entry.isDir) {
            QString folder = entry.name;
            if (folder.endsWith(QLatin1Char('/')))
                folder.chop(1);
            ok = ensureFolder(folder);
        } else {
            ok = extractFile(za, entry, buffer.get());
        }
        if (ok)
            written.fetch_add(1);
    }
}

// A further worker of the same task, on a thread of the pool that was free.
class Helper : public QRunnable
{
public:
    explicit Helper(Extraction &extraction, const QString &archivePath)
        : extraction(extraction)
        , archivePath(archivePath)
    {
        setAutoDelete(false);
    }

    void run() override
    {
        QString error;
        if (zip_t *za = ckzip::openArchive(archivePath, ZIP_RDONLY, &error)) {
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

class Runner : public QRunnable
{
public:
    explicit Runner(CkTask::State *state)
        : state(state)
    {
        setAutoDelete(false); // owned by the task's state, so Cancel can take it back from the queue
    }
    void run() override { state->run(); }

private:
    CkTask::State *const state;
};

} // namespace

namespace CkZipTesting {

void setHook(Hook hook)
{
    testHook.store(hook, std::memory_order_release);
}

QThreadPool *pool()
{
    return ckzip::pool();
}

void setMaxWorkers(int workers)
{
    maxWorkersOverride.store(workers);
}

} // namespace CkZipTesting

QThreadPool *ckzip::pool()
{
    return kitPool();
}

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

bool CkTask::State::work()
{
    Extraction extraction(*this);
    QString error;
    zip_t *za = ckzip::openArchive(archivePath, ZIP_RDONLY, &error);
    if (!za) {
        extraction.fail(QStringLiteral("Cannot open \"%1\" as a ZIP archive: %2").arg(archivePath, error));
        return false;
    }
    // The file may have changed since OpenZip: every entry is checked again before the first write.
    if (!extraction.verifyAll(za) || !extraction.prepareDestination()) {
        zip_discard(za);
        return false;
    }

    const int wanted = totalBytes >= ParallelMinBytes && entries.size() > 1 ? workerCount() : 1;
    extraction.planOrder(wanted > 1);
    std::vector<std::unique_ptr<Helper>> helpers;
    for (int i = 1; i < wanted; ++i) {
        // Only a thread that is free now: waiting for one could wait on this very task.
        auto helper = std::make_unique<Helper>(extraction, archivePath);
        if (!ckzip::pool()->tryStart(helper.get()))
            break;
        helpers.push_back(std::move(helper));
    }
    extraction.workerLoop(za);
    for (const auto &helper : helpers)
        helper->wait();
    zip_discard(za);
    return extraction.allWritten();
}

void CkTask::State::run()
{
    int expected = TASK_STATUS_QUEUED;
    if (!status.compare_exchange_strong(expected, TASK_STATUS_RUNNING)) {
        markWorkerDone(); // cancelled while queued
        return;
    }
    const bool result = work();
    hookPoint(CkZipTesting::Point::WorkDone);
    ok.store(result);
    expected = TASK_STATUS_RUNNING;
    if (!status.compare_exchange_strong(expected, TASK_STATUS_COMPLETED))
        status.store(TASK_STATUS_ABORTED); // Cancel came while the work ran
    markWorkerDone();
}

CkTask::CkTask(std::shared_ptr<State> state)
    : d(std::move(state))
{
    d->runner = std::make_unique<Runner>(d.get());
}

CkTask::~CkTask()
{
    Cancel();
    std::unique_lock<std::mutex> lock(d->mutex);
    d->workerDoneChanged.wait(lock, [this] { return d->workerDone; });
}

bool CkTask::Run()
{
    int expected = TASK_STATUS_LOADED;
    if (!d->status.compare_exchange_strong(expected, TASK_STATUS_QUEUED))
        return false;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->workerDone = false;
    }
    ckzip::pool()->start(d->runner.get());
    return true;
}

bool CkTask::isFinished() const
{
    const int s = d->status.load();
    return s == TASK_STATUS_CANCELED || s == TASK_STATUS_ABORTED || s == TASK_STATUS_COMPLETED;
}

int CkTask::percentDone() const
{
    const quint64 total = d->totalBytes;
    if (total == 0)
        return succeeded() ? 100 : 0;
    const quint64 done = std::min(d->bytesDone.load(), total);
    return int(done * 100 / total);
}

int CkTask::statusInt() const
{
    const int s = d->status.load();
    return s == State::CancelRequested ? TASK_STATUS_RUNNING : s;
}

bool CkTask::Cancel()
{
    int s = d->status.load();
    for (;;) {
        if (s == TASK_STATUS_QUEUED) {
            if (d->status.compare_exchange_weak(s, TASK_STATUS_CANCELED)) {
                // Out of the queue if it is still there; otherwise the worker sees 5 and returns at once.
                if (ckzip::pool()->tryTake(d->runner.get()))
                    d->markWorkerDone();
                return true;
            }
        } else if (s == TASK_STATUS_RUNNING) {
            if (d->status.compare_exchange_weak(s, State::CancelRequested))
                return true;
        } else {
            return s == State::CancelRequested;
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
