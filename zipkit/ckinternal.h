#pragma once

// Shared by the archive object and the task; not part of the kit's interface.

#include "cktask.h"

#include <QRunnable>
#include <QString>
#include <QtGlobal>

#include <zip.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

class QThreadPool;

namespace ckzip {

struct Entry {
    zip_uint64_t index = 0;
    QString name; // as stored, UTF-8 decoded, directories keep their trailing '/'
    quint64 size = 0;
    bool isDir = false;
};

// Empty when the entry may be written below the destination, otherwise why not.
QString unsafeReason(const QString &name);

// Opens path read-only; errorText receives libzip's description on failure.
zip_t *openArchive(const QString &path, int flags, QString *errorText);

// Reads entry i of an open archive and checks that it is safe to write.
// False with errorText set when it cannot be read or is unsafe.
bool readEntry(zip_t *za, zip_uint64_t i, Entry *entry, QString *errorText);

QThreadPool *pool();

} // namespace ckzip

struct CkTask::State {
    // Set while running when Cancel was called; seen from outside as RUNNING.
    static constexpr int CancelRequested = 8;

    QString archivePath;
    QString destination;
    std::vector<ckzip::Entry> entries;
    quint64 totalBytes = 0;

    std::atomic<int> status{TASK_STATUS_LOADED};
    std::atomic<quint64> bytesDone{0};
    std::atomic<bool> ok{false};

    std::mutex mutex;
    std::condition_variable workerDoneChanged;
    bool workerDone = true; // guarded by mutex
    QString error;          // guarded by mutex

    std::unique_ptr<QRunnable> runner;

    void setError(const QString &text);
    void run();        // body of the pool job
    bool work();       // the extraction; true when every entry was written and verified
    void markWorkerDone();
};
