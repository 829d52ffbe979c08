#pragma once

// Archives and folder trees for the tests: packages written with libzip, the tree a
// folder holds, and the tree a package should leave.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTest>

#include <zip.h>

namespace testarchive {

struct Entry {
    enum Kind { File, Folder, Symlink };
    QByteArray name;   // a name ending in '/' is a folder entry whatever the kind
    QByteArray data;   // a file's bytes, a link's target
    qint64 zeros = 0;  // instead of data: this many zero bytes, streamed, never held
    Kind kind = File;
    bool stored = false; // no compression
    zip_flags_t nameFlags = ZIP_FL_ENC_GUESS;
};

enum Compression { Deflated, Stored };

Entry file(const QByteArray &name, const QByteArray &data, Compression compression = Deflated);
Entry zeros(const QByteArray &name, qint64 size);
Entry folder(const QByteArray &name);
Entry symlink(const QByteArray &name, const QByteArray &target);

// Writes the entries in the given order; returns an empty string or libzip's complaint.
QString writeZip(const QString &path, const QList<Entry> &entries);
// The archive's bytes; empty on failure.
QByteArray zipBytes(const QList<Entry> &entries);
// A release of more files than any journal may name: empty files at paths of about 3,600
// bytes (thousands of files rather than the tens of thousands of a real one). Past what a
// Windows path may hold.
QList<Entry> tooManyForAJournal(int *count);

QByteArray randomBytes(qsizetype size, quint32 seed);
// Compressible text, different for each seed.
QByteArray textBytes(qsizetype size, const QByteArray &seed);

// Relative path -> what is there: a folder's path ends in '/' and has no content; a
// file's content is its bytes, or for a file over 1 MiB its size and digest (see
// contentOf); a link shows as "<link to TARGET>" and is not followed. Hidden files included.
using Tree = QMap<QString, QByteArray>;
Tree tree(const QString &root);
// What tree() shows for a file with these bytes.
QByteArray contentOf(const QByteArray &bytes);
// What tree() shows for a file of size zero bytes.
QByteArray contentOfZeros(qint64 size);
// The tree a package should give: its files and folders, and every parent folder.
Tree expectedTree(const QList<Entry> &entries);

bool writeFile(const QString &path, const QByteArray &data);
// Writes a tree below root: names ending in '/' become folders.
bool makeFiles(const QString &root, const Tree &files);
// The same content for every name.
Tree filesHolding(const QStringList &names, const QByteArray &content);

// Empty when the trees are the same, otherwise the missing, extra and different paths.
QString treeDifference(const Tree &actual, const Tree &expected);

} // namespace testarchive

// Fails the test with the paths that differ, not just "not the same".
#define COMPARE_TREES(actual, expected)                                                    \
    do {                                                                                   \
        const QString treeDifference_ = testarchive::treeDifference((actual), (expected)); \
        QVERIFY2(treeDifference_.isEmpty(), qPrintable(treeDifference_));                  \
    } while (false)
