#include "pendingfile.h"
#include "pendingname.h"
#include "kitseam.h"
#ifdef _WIN32
#include "writethrough.h"
#endif

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <io.h>
#else
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/vfs.h>
#endif

namespace ckzip {

namespace {

// Puts from in place of to in one step, an existing file included; Qt does this only
// inside QSaveFile, which also flushes every file to the disk.
bool replaceFile(const QString &from, const QString &to, QString *error)
{
#ifdef _WIN32
    const QString nativeFrom = QDir::toNativeSeparators(from);
    const QString nativeTo = QDir::toNativeSeparators(to);
    const auto wideFrom = reinterpret_cast<LPCWSTR>(nativeFrom.utf16());
    const auto wideTo = reinterpret_cast<LPCWSTR>(nativeTo.utf16());
    if (MoveFileExW(wideFrom, wideTo, MOVEFILE_REPLACE_EXISTING))
        return true;
    DWORD failure = GetLastError();
    // A read-only target cannot be replaced; older installations often carry such files.
    const DWORD attributes = GetFileAttributesW(wideTo);
    if (failure == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES
        && (attributes & FILE_ATTRIBUTE_READONLY) && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        if (SetFileAttributesW(wideTo, attributes & ~DWORD(FILE_ATTRIBUTE_READONLY))) {
            if (MoveFileExW(wideFrom, wideTo, MOVEFILE_REPLACE_EXISTING))
                return true;
            failure = GetLastError();
            SetFileAttributesW(wideTo, attributes);
        }
    }
    *error = qt_error_string(int(failure));
#else
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    *error = qt_error_string(errno);
#endif
    return false;
}

// Takes the system's error code as the reason; always false.
bool failWith(int code, QString *error)
{
    *error = qt_error_string(code);
    return false;
}

// What a flush on a stick pulled out gives, for the tests' failing flushes.
bool deviceGone(QString *error)
{
#ifdef _WIN32
    return failWith(ERROR_DEVICE_NOT_CONNECTED, error);
#else
    return failWith(EIO, error);
#endif
}

#ifdef __linux__
// On a file system in user space (exFAT through FUSE) sync_file_range reaches no device:
// the kernel keeps the writes until an fsync or fdatasync is passed on.
bool slicesNeedFdatasync(int descriptor)
{
    constexpr long FuseMagic = 0x65735546;
    struct statfs info;
    return ::fstatfs(descriptor, &info) == 0 && long(info.f_type) == FuseMagic;
}
#endif

} // namespace

PendingFile::PendingFile(const QString &target)
    : target(target)
{
}

PendingFile::~PendingFile()
{
    close();
    if (created && !committed)
        QFile::remove(pendingPath);
}

void PendingFile::close()
{
    if (!file.isOpen())
        return;
    file.close();
    fileEvent(FileEvent::Closed, target);
}

bool PendingFile::open()
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        const quint32 suffix = QRandomGenerator::global()->generate();
        pendingPath = pendingname::of(target, suffix);
#ifdef _WIN32
        // Written through: a write returns once its bytes are on the device, so they count
        // as written then, also on a stick whose write cache the user turned on.
        int code = 0;
        const int descriptor = createWriteThrough(pendingPath.toStdString(), &code);
        if (descriptor >= 0) {
            if (file.open(descriptor, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
                created = true;
                fileEvent(FileEvent::Opened, target);
                return true;
            }
            ::_close(descriptor);
            QFile::remove(pendingPath);
            openError = file.errorString();
            break;
        }
        openError = qt_error_string(code);
        if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS)
            break; // not a clash of names: the folder cannot be written
#else
        file.setFileName(pendingPath);
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
            created = true;
#ifdef __linux__
            syncEachSlice = slicesNeedFdatasync(file.handle());
#endif
            fileEvent(FileEvent::Opened, target);
            return true;
        }
        openError = file.errorString();
        if (!QFileInfo::exists(pendingPath))
            break; // not a clash of names: the folder cannot be written
#endif
    }
    return false;
}

bool PendingFile::write(const char *data, qint64 size)
{
    if (file.write(data, size) != size)
        return false;
    written += quint64(size);
#ifdef _WIN32
    onDevice = written;
#endif
    return true;
}

bool PendingFile::flushSlices(QString *error)
{
#ifdef __linux__
    if (syncEachSlice) {
        // Each whole slice made durable before it counts; nothing goes on meanwhile.
        if (written < (slicesStarted + 1) * SliceBytes)
            return true;
        if (::fdatasync(file.handle()) != 0)
            return failWith(errno, error);
        slicesStarted = written / SliceBytes;
        onDevice = written;
        return true;
    }
    while (written >= (slicesStarted + 1) * SliceBytes) {
        const off64_t start = off64_t(slicesStarted * SliceBytes);
        // A hint, as in startFlush: the wait for this slice writes what it left.
        ::sync_file_range(file.handle(), start, off64_t(SliceBytes), SYNC_FILE_RANGE_WRITE);
        if (slicesStarted > 0) {
            if (::sync_file_range(file.handle(), start - off64_t(SliceBytes), off64_t(SliceBytes),
                                  SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER)
                != 0)
                return failWith(errno, error);
            onDevice = quint64(start);
        }
        ++slicesStarted;
    }
#else
    Q_UNUSED(error);
#endif
    return true;
}

quint64 PendingFile::takeBytesOnDevice()
{
    const quint64 fresh = onDevice - taken;
    taken = onDevice;
    return fresh;
}

void PendingFile::startFlush()
{
#ifdef __linux__
    if (syncEachSlice)
        return; // only the flush that waits reaches the device
    // A hint: what it cannot start now, flushToDevice writes all the same.
    ::sync_file_range(file.handle(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

bool PendingFile::flushToDevice(QString *error)
{
#if defined(_WIN32)
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(file.handle()));
    if (handle == INVALID_HANDLE_VALUE || !FlushFileBuffers(handle))
        return failWith(int(GetLastError()), error);
#elif defined(__linux__)
    // Through the drive's own cache, as FlushFileBuffers does on Windows: a power cut after
    // the commit must not leave the name standing for bytes the drive had only in its cache.
    if (::fdatasync(file.handle()) != 0)
        return failWith(errno, error);
#else
    if (::fsync(file.handle()) != 0)
        return failWith(errno, error);
#endif
    return flushed(error);
}

bool PendingFile::flushed(QString *error)
{
    if (seamFailsFlushOf(target))
        return deviceGone(error);
    onDevice = written;
    return true;
}

bool PendingFile::flushUncounted(QString *error)
{
#if defined(_WIN32)
    // Every byte was on the device as its write returned.
    Q_UNUSED(error);
    return true;
#else
    if (onDevice == written)
        return true;
#if defined(__linux__)
    if (syncEachSlice) {
        // There the slices' own flush, which is all that reaches the device.
        if (::fdatasync(file.handle()) != 0)
            return failWith(errno, error);
    } else if (::sync_file_range(file.handle(), off64_t(onDevice), 0,
                                 SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER)
               != 0) {
        // From the first byte not counted to the end; no journal commit, no drive cache flush.
        return failWith(errno, error);
    }
#else
    if (::fsync(file.handle()) != 0)
        return failWith(errno, error);
#endif
    return flushed(error);
#endif
}

bool PendingFile::commit(QString *error)
{
    close();
    if (file.error() != QFileDevice::NoError) {
        *error = file.errorString();
        return false;
    }
    if (!replaceFile(pendingPath, target, error))
        return false;
    committed = true;
    fileEvent(FileEvent::Committed, target);
    return true;
}

VolumeFlush::VolumeFlush(const QString &destination)
    : destination(destination)
{
#ifdef __linux__
    descriptor = ::open(QFile::encodeName(destination).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    openFailure = descriptor < 0 ? errno : 0;
#endif
}

VolumeFlush::~VolumeFlush()
{
#ifndef _WIN32
    if (descriptor >= 0)
        ::close(descriptor);
#endif
}

bool VolumeFlush::finish(const QStringList &folders, QString *failedPath, QString *error)
{
#if defined(_WIN32)
    Q_UNUSED(folders);
    Q_UNUSED(failedPath);
    Q_UNUSED(error);
#elif defined(__linux__)
    // One syncfs writes the folders' entries, what the file system keeps about each file,
    // and empties the drive's cache: cheaper than an fsync of every file and folder.
    Q_UNUSED(folders);
    *failedPath = destination;
    if (descriptor < 0)
        return failWith(openFailure, error);
    if (::syncfs(descriptor) != 0)
        return failWith(errno, error);
    if (seamFailsFlushOf(destination))
        return deviceGone(error);
#else
    for (const QString &folder : folders) {
        *failedPath = folder;
        const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return failWith(errno, error);
        const bool flushed = ::fsync(fd) == 0;
        const int failure = errno;
        ::close(fd);
        if (!flushed)
            return failWith(failure, error);
        if (seamFailsFlushOf(folder))
            return deviceGone(error);
    }
#endif
    return true;
}

} // namespace ckzip
