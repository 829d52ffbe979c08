#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// What the release checks take from the outside world.
struct ReleaseSeams
{
    // The 32 bytes of each Ed25519 key that may sign the version document (two while the
    // publisher changes keys); none: the document's signature and the package's size and
    // hash are not checked.
    QList<QByteArray> packagePublicKeys;
    // INI file that keeps the highest release serial seen per host; empty: the user's
    // settings of the application.
    QString settingsFile;
};
