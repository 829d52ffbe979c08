#pragma once

#include <QFile>
#include <QString>
#include <QStringList>

namespace ckzip {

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
    bool write(const char *data, qint64 size) { return file.write(data, size) == size; }
    // Starts sending the bytes written to the device without waiting for them (Linux), so
    // that flushToDevice, called later, finds them there or nearly.
    void startFlush();
    // Waits until the bytes written are on the device, so a stick pulled out after the
    // commit holds them; false with the system's reason. On Linux the drive's own cache
    // is left to VolumeFlush, once for every file.
    bool flushToDevice(QString *error);
    // Closes the temporary file and puts it in place of the target in one step.
    bool commit(QString *error);
    QString errorString() const { return file.errorString(); }

private:
    const QString target;
    QFile file;
    bool created = false;
    bool committed = false;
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
