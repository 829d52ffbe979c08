#pragma once

#include <QFile>
#include <QString>
#include <QStringList>

namespace ckzip {

// On Linux a file's bytes go to the device in slices of this size while it is written, so
// that the progress counts bytes on the device and still moves on a slow stick. Where
// sync_file_range reaches no device (FUSE), each slice waits for an fdatasync instead.
constexpr quint64 SliceBytes = 2 * 1024 * 1024;

// An entry's bytes under a temporary name beside the target, removed unless committed,
// so the target is either the old file or the new one in full.
class PendingFile
{
public:
    explicit PendingFile(const QString &target);
    ~PendingFile();
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;

    // Creates the temporary file; false when the folder cannot be written.
    bool open();
    bool write(const char *data, qint64 size);
    // After each write, on Linux: once a slice is whole, starts sending it to the device
    // and waits for the one before, which goes on while the next is inflated. False with
    // the system's reason when the device refused it.
    bool flushSlices(QString *error);
    // Starts sending the bytes written to the device without waiting for them (Linux), so
    // that flushToDevice, called later, finds them there or nearly.
    void startFlush();
    // Waits until the bytes written are on the device, so a stick pulled out after the
    // commit holds them; false with the system's reason. On Linux the drive's own cache
    // is left to VolumeFlush, once for every file.
    bool flushToDevice(QString *error);
    // As flushToDevice, but only what has not yet reached the device, by the cheapest flush
    // that gets it there, with no barrier through the drive's cache: on Linux sync_file_range
    // (fdatasync where that reaches no device), on Windows nothing (written through).
    bool flushUncounted(QString *error);
    // The bytes known to have reached the device since the last call: on Linux by slices
    // and at flushToDevice or flushUncounted, on Windows as written (the file is opened to be
    // written through), elsewhere at either flush.
    quint64 takeBytesOnDevice();
    // Closes the temporary file and puts it in place of the target in one step.
    bool commit(QString *error);
    QString errorString() const { return file.isOpen() || openError.isEmpty() ? file.errorString() : openError; }

private:
    // A flush that reached the device returned: what was written counts, unless a test's seam fails it.
    bool flushed(QString *error);
    void close();

    const QString target;
    QString pendingPath;
    QString openError; // why the last open failed
    QFile file;
    bool created = false;
    bool committed = false;
    quint64 written = 0;
    quint64 onDevice = 0;
    quint64 taken = 0;        // of onDevice, by takeBytesOnDevice
    quint64 slicesStarted = 0;
    // Where sync_file_range reaches no device: each slice is made durable with fdatasync.
    bool syncEachSlice = false;
};

// What has to reach the device after the files' own flushes before an extraction may
// report success: the folders' entries of the names committed or created, and on Linux
// the drive's cache. Nothing on Windows: it writes a stick's names through at once when
// the stick is set for quick removal, its default.
class VolumeFlush
{
public:
    // On Linux the destination is opened at once, so the final flush also reports write
    // errors of the file system that came before it.
    explicit VolumeFlush(const QString &destination);
    ~VolumeFlush();
    VolumeFlush(const VolumeFlush &) = delete;
    VolumeFlush &operator=(const VolumeFlush &) = delete;

    // folders: paths of the folders created or committed into, children before their
    // parents. False with the path that failed and the system's reason.
    bool finish(const QStringList &folders, QString *failedPath, QString *error);

private:
    const QString destination;
    int descriptor = -1;
    int openFailure = 0;
};

} // namespace ckzip
