#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class ArrivingPackage;
class CkTask;

// A ZIP archive opened for extraction. Reading the directory happens in OpenZip,
// so a package that cannot be used is known before anything on the drive changes.
//
// The names of CkZip and CkTask (OpenZip, UnzipAsync, Run, statusInt, the TASK_STATUS_
// values...) are the kit's interface as the window calls it; they stay as they are.
class CkZip
{
public:
    CkZip();
    ~CkZip();
    CkZip(const CkZip &) = delete;
    CkZip &operator=(const CkZip &) = delete;

    // True when path is a readable ZIP archive whose directory has been read.
    bool OpenZip(const QString &path);
    // A new task, not yet running, that does OpenZip's work on the kit's worker thread:
    // the directory of a large package takes long enough to read that a window would
    // stop repainting. Once the task has ended, isOpen() and lastErrorText() give what
    // OpenZip would have returned; a cancelled task leaves nothing open. Owned by the caller.
    CkTask *OpenZipAsync(const QString &path);
    // An entry an archive must hold, as a signed list of the package gives it.
    struct ExpectedEntry
    {
        QString name; // as stored; a folder's ends in '/'
        quint64 size = 0;
        QByteArray sha256; // of the uncompressed bytes; empty for a folder
    };
    // As OpenZipAsync, for a file that holds the package's directory but the bytes of only
    // some entries (the rest may be anything): only those are kept, and the task fails
    // unless each is in the directory with its size and its bytes give its SHA-256.
    CkTask *OpenPartialZipAsync(const QString &path, const QList<ExpectedEntry> &only);
    // As OpenZipAsync, for a package still arriving: only its directory is read, from memory.
    // With only, as OpenPartialZipAsync without reading the entries (they have not arrived):
    // only those are kept, and the task fails unless each is in the directory with its size;
    // their SHA-256 is for setExpectedSha256 to check as they are written.
    CkTask *OpenArrivingZipAsync(std::shared_ptr<ArrivingPackage> package,
                                 const std::optional<QList<ExpectedEntry>> &only = std::nullopt);
    bool isOpen() const;
    // Description of the last failure, for the log.
    QString lastErrorText() const;
    // A new task, not yet running, that writes every entry below destination
    // ("E:" gives "E:/Windows/..."). Null when no archive is open. Owned by the caller.
    // Of a package still arriving, each entry is read as its bytes arrive, in the archive's order.
    // The destination folder must exist: the kit never creates it, so a drive that went
    // away cannot turn into a folder of the same name elsewhere.
    CkTask *UnzipAsync(const QString &destination);
    // Whether the tasks UnzipAsync makes from now on read every file back from the device
    // once all is flushed, and fail unless each gives the entry's size and CRC-32. On by
    // default; off only to measure what it costs.
    void setReadBack(bool on);
    // Files below the destination that the tasks UnzipAsync makes from now on do not write
    // but, with the read-back on, read back after the written ones: each must still be a
    // file there (no link on its way) and give its size and SHA-256, or the task fails with
    // Failure::ReadBack naming it. An update keeps such files, and on a stick that wraps
    // late writes onto earlier blocks its writes can land on them.
    void setAlsoReadBack(const QList<ExpectedEntry> &files);
    // Each file the tasks UnzipAsync make from now on write must give this SHA-256 of its bytes
    // (key: the name as stored), checked before the file is put in place; a difference fails the
    // task with Failure::Archive naming the entry. Files not in the map are checked by CRC only.
    void setExpectedSha256(const QHash<QString, QByteArray> &byName);
    // How many files the tasks UnzipAsync make from now on write at once: 1 (the default) writes
    // one file at a time in the archive's order; more lets that many workers write side by side
    // (as before); 0 is the kit's old choice. Inflating may still run ahead on several workers.
    void setWriters(int writers);
    // Whether the tasks UnzipAsync make from now on make each file durable (fdatasync,
    // FlushFileBuffers) before they put it in place. On by default. Off where the caller undoes a
    // run cut short by other means (the installation's journal): a file then goes in place once
    // what had not yet reached the device of it has, by the cheapest flush that gets it there
    // (sync_file_range on Linux, fdatasync where that reaches no device, nothing more on Windows,
    // where the file is written through), so the progress still counts only bytes on the device.
    // The flush of the volume and the read-back at the end stay the same.
    void setFlushEachFile(bool on);
    // The paths UnzipAsync writes below the destination, relative with '/' separators, a
    // folder's ending in '/': in the archive's order, each once, with every folder an entry
    // lies in, named in the archive or not, just before the first entry inside it (the
    // extraction creates those too). Empty when no archive is open.
    QStringList entryPaths() const;
    // The size each of entryPaths() has once extracted, in the same order: 0 for a folder.
    QList<quint64> entrySizes() const;
    // One entry of the archive's directory as it is stored.
    struct DirectoryEntry
    {
        QString name; // as stored; a folder's ends in '/' unless it is one by its attributes alone
        quint64 size = 0;
        quint32 crc32 = 0; // from the directory; 0 for a folder
        bool folder = false;
    };
    // Every entry of the open archive's directory, in its order, also of a file opened by
    // OpenPartialZipAsync (not only the entries kept): what a signed list of the package
    // must match. Empty when no archive is open.
    QList<DirectoryEntry> directory() const;
    // Bytes the open archive takes on a drive whose files and folders each take whole
    // allocation units of allocationUnit bytes (0 when nothing is open).
    quint64 spaceNeeded(quint64 allocationUnit) const;

private:
    struct Private;
    Private *d;
};
