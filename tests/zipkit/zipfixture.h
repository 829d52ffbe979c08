/*
 * Describes an archive as a list of Entry values and derives two things from it: writeZip makes
 * the real zip file, and expectedTree makes a map from relative path to content. tree reads a
 * folder on disk into a map of the same form, so the two can be compared directly. The byte
 * generators supply repeatable contents, and waitFinished samples a running CkTask.
 */
#pragma once

// Builds test archives with libzip and compares folder trees.

#include "cktask.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QMap>
#include <QRandomGenerator>
#include <QString>
#include <QThread>

#include <zip.h>

namespace fixture {

// data is a file's content or a symlink's target path; writeZip does not read it for a Folder.
struct Entry {
    enum Kind { File, Folder, Symlink };
    QByteArray name;
    QByteArray data;
    Kind kind = File;
    bool stored = false;
    zip_flags_t nameFlags = ZIP_FL_ENC_GUESS;
};

inline Entry file(const QByteArray &name, const QByteArray &data, bool stored = false)
{
    Entry e;
    e.name = name;
    e.data = data;
    e.stored = stored;
    return e;
}

inline Entry folder(const QByteArray &name)
{
    Entry e;
    e.name = name;
    e.kind = Entry::Folder;
    return e;
}

inline Entry symlink(const QByteArray &name, const QByteArray &target)
{
    Entry e;
    e.name = name;
    e.data = target;
    e.kind = Entry::Symlink;
    return e;
}

inline QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    // fillRange counts in 32-bit words, so the tail is filled byte by byte: for size 10, two words
    // cover bytes 0 to 7 and the loop adds 8 and 9.
    generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    for (qsizetype i = size / 4 * 4; i < size; ++i)
        bytes[i] = char(generator.generate());
    return bytes;
}

inline QByteArray textBytes(qsizetype size, const QByteArray &seed)
{
    QByteArray bytes;
    bytes.reserve(size);
    for (int line = 0; bytes.size() < size; ++line)
        bytes += seed + ' ' + QByteArray::number(line) + " lorem ipsum dolor sit amet\n";
    bytes.truncate(size);
    return bytes;
}

// Writes the entries in the given order; returns an empty string or libzip's complaint.
inline QString writeZip(const QString &path, const QList<Entry> &entries)
{
    int code = 0;
    zip_t *za = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!za)
        return QStringLiteral("zip_open failed: %1").arg(code);
    for (const Entry &e : entries) {
        zip_int64_t index;
        if (e.kind == Entry::Folder) {
            index = zip_dir_add(za, e.name.constData(), e.nameFlags);
        } else {
            // The final 0 leaves the buffer with the caller: libzip reads it during zip_close, so
            // the entries must stay alive and unchanged until then.
            zip_source_t *source = zip_source_buffer(za, e.data.constData(), zip_uint64_t(e.data.size()), 0);
            index = source ? zip_file_add(za, e.name.constData(), source, e.nameFlags) : -1;
            // Only a successful zip_file_add takes over the source; after a failure it is still
            // ours to free.
            if (index < 0 && source)
                zip_source_free(source);
        }
        if (index < 0) {
            const QString error = QString::fromUtf8(zip_strerror(za));
            zip_discard(za);
            return error;
        }
        if (e.stored)
            zip_set_file_compression(za, zip_uint64_t(index), ZIP_CM_STORE, 0);
        // The upper 16 bits hold the Unix mode: 0120000 marks a symlink, 0777 its permissions.
        if (e.kind == Entry::Symlink)
            zip_file_set_external_attributes(za, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX, 0120777u << 16);
    }
    if (zip_close(za) != 0) {
        // A failed zip_close leaves the archive open, so its message is copied before zip_discard
        // frees it.
        const QString error = QString::fromUtf8(zip_strerror(za));
        zip_discard(za);
        return error;
    }
    return QString();
}

// Every file (with its bytes) and folder (with "<folder>") below root, hidden ones included.
inline QMap<QString, QByteArray> tree(const QString &root)
{
    QMap<QString, QByteArray> result;
    const QDir base(root);
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        const QString relative = base.relativeFilePath(path);
        // isDir() follows links, so a link to a folder needs the second test to stay out of the
        // folder case.
        if (info.isDir() && !info.isSymLink()) {
            result.insert(relative, QByteArrayLiteral("<folder>"));
        } else {
            QFile f(path);
            result.insert(relative, f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArrayLiteral("<unreadable>"));
        }
    }
    return result;
}

// The tree an archive should give: its files, its folder entries and every parent folder.
inline QMap<QString, QByteArray> expectedTree(const QList<Entry> &entries)
{
    QMap<QString, QByteArray> result;
    for (const Entry &e : entries) {
        QString name = QString::fromUtf8(e.name);
        if (name.endsWith(QLatin1Char('/')))
            name.chop(1);
        if (e.kind == Entry::Folder)
            result.insert(name, QByteArrayLiteral("<folder>"));
        else
            result.insert(name, e.data);
        // Walks up the parents: "a/b/c.txt" adds "a/b", then "a". Stopping at 0 skips the empty
        // name before a leading slash and keeps slash - 1 from becoming -1, which would search
        // from the end again.
        for (int slash = name.lastIndexOf(QLatin1Char('/')); slash > 0; slash = name.lastIndexOf(QLatin1Char('/'), slash - 1))
            result.insert(name.left(slash), QByteArrayLiteral("<folder>"));
    }
    return result;
}

// Polls like the window does, but faster; returns every percentage seen.
inline QList<int> waitFinished(CkTask *task, int timeoutMs = 60000)
{
    QList<int> seen;
    QElapsedTimer timer;
    timer.start();
    // Also ends on the timeout, so a caller that needs completion must check isFinished() itself.
    while (!task->isFinished() && timer.elapsed() < timeoutMs) {
        seen.append(task->percentDone());
        QThread::msleep(1);
    }
    seen.append(task->percentDone());
    return seen;
}

inline bool writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

} // namespace fixture
