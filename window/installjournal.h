#pragma once

#include <QString>
#include <QStringList>

#include <optional>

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
    // The old installation's items, relative to the stick's root, in the order moved.
    QStringList moved;
    // The package's files and the folders it creates that were not there before.
    QStringList written;
    QStringList created;

    // At the stick's root, hidden, beside the installation.
    static QString fileName() { return QStringLiteral(".tavo-install.json"); }
    static QString holdingName() { return QStringLiteral(".tavo-previous"); }

    // Replaces the journal whole or not at all, flushed to the device.
    bool write(const QString &root, QString *error) const;
    // Nothing when there is none; a journal that cannot be read gives an error.
    static std::optional<InstallJournal> read(const QString &root, QString *error);
    static bool exists(const QString &root);
    static bool remove(const QString &root);
};
