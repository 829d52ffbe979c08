#pragma once

// The signed members of a version document: what the package it names must turn out to
// be. Qt Core and libcrypto only, the same on every platform.
#include <QByteArray>
#include <QJsonObject>
#include <QString>

struct SignedRelease
{
    QString version;
    qint64 size = -1;
    QByteArray sha256; // 32 bytes
};

// The text the signature covers, as host/README.md describes it.
QByteArray signedReleaseText(const QString &version, qint64 size, const QByteArray &sha256);

// Reads "version", "size", "sha256" and "signature" of the package line's object and
// checks the signature with publicKey (the 32 bytes of an Ed25519 key). On failure
// returns false with the reason, one line, in *reason.
bool readSignedRelease(const QJsonObject &line, const QByteArray &publicKey, SignedRelease *release,
                       QString *reason);
