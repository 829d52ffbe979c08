#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

class StickRoot;

// What an installation in progress changes on the stick, kept on the stick itself: a start
// after a kill, a power cut or a pulled stick reads it and either finishes the
// installation or puts the previous one back.
struct InstallJournal
{
    enum class State {
        SettingAside, // the old items are being moved into the holding folder
        Extracting,   // they all are; the package is being written
        Complete,     // every file of the package is in place: only the holding folder is left
    };

    State state = State::SettingAside;
    // The holding folder at the stick's root the old items go into.
    QString holding = holdingName();
    // The old installation's items, relative to the stick's root, in the order moved.
    QStringList moved;
    // The package's files and the folders it creates that were not there before.
    QStringList written;
    QStringList created;
    // On a stick that ignores case, folders and files renamed to the release's spelling, in
    // the order renamed; from and to differ in the case of their last part only. Each goes
    // through renamingName(to), as some such file systems refuse a rename to the same name.
    struct Rename
    {
        QString from;
        QString to;
    };
    QList<Rename> renamed;
    static QString renamingName(const QString &to) { return to + QStringLiteral(".tavo-renaming"); }
    // Holding folders of earlier installations whose clean-up could not delete everything:
    // retried at every clean-up, and never used again.
    QStringList leftovers;
    // The signed line of the release being installed and the manifest it signs, where it
    // has one: a start after a kill then deletes only files that release names.
    QJsonObject release;
    QByteArray manifest;
    // The release record at the stick's root is part of the installation: the old one (if
    // any) goes aside first, before the items, and the new one is written while Extracting.
    // A journal of an earlier build has no such flag and leaves the record alone.
    bool record = false;

    // At the stick's root, hidden, beside the installation.
    static QString fileName() { return QStringLiteral(".tavo-install.json"); }
    static QString holdingName() { return QStringLiteral(".tavo-previous"); }
    // Only a holding folder has such a name: ".tavo-previous" or ".tavo-previous-2" and on.
    static bool isHoldingName(const QString &name);
    // The most a journal may take on the stick, whatever the file system says of it.
    static constexpr qint64 sizeLimit = 16 * 1024 * 1024;

    // The bytes write() writes, and how many.
    QByteArray serialized() const;
    qint64 serializedSize() const { return serialized().size(); }
    // Replaces the journal whole or not at all, flushed to the device. One of more than
    // sizeLimit bytes, which read() would refuse, is not written: the one there stays.
    bool write(const QString &root, QString *error) const;
    // Nothing when there is none; a journal that cannot be read gives an error. It is read
    // as data only: a regular file, not followed through a link, at most sizeLimit bytes.
    static std::optional<InstallJournal> read(const QString &root, QString *error);
    static bool exists(const QString &root);
    static bool remove(const QString &root);

    // The first name of the journal that the stick must not be changed by (why says why):
    // one that leads outside the stick or through a link on it, or names the journal, the
    // release record or a holding folder itself. Empty when every name may be acted on.
    QString untrusted(const StickRoot &stick, QString *why = nullptr) const;
    // With publicKeys and a release carried: the first name the journal says was written or
    // created that the release's signed manifest does not name, or the journal's own name
    // when the release or the manifest does not verify; why says why. Empty when every
    // name is the release's, or when there are no keys, no release or, for a release signed
    // without one, no list of files to check against.
    QString beyondRelease(const QList<QByteArray> &publicKeys, QString *why = nullptr) const;
};
