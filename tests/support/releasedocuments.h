#pragma once

// Version documents as the download host serves them, and the window's temporary folder, for
// the tests of every library that fetches or checks a release.
#include "testarchive.h"
#include "testsigningkey.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>

// The download tests serve random bodies.
using testarchive::randomBytes;

// The temporary folder the run started with: a test's own folders lie below it, since the
// window's temporary folder is moved into each (Windows reads TMP anew every time). Called
// first in initTestCase.
inline QString runTemporaryFolder()
{
    static const QString folder = QDir::tempPath();
    return folder;
}

// The window's temporary folder (TempLocation) becomes folder: Unix reads TMPDIR,
// Windows reads TMP and TEMP.
inline void useTemporaryFolder(const QString &folder)
{
    qputenv("TMPDIR", QFile::encodeName(folder));
    qputenv("TMP", QDir::toNativeSeparators(folder).toLocal8Bit());
    qputenv("TEMP", QDir::toNativeSeparators(folder).toLocal8Bit());
}

// The text a tavo-package-v2 signature covers, written out here from host/README.md.
inline QByteArray signedTextV2(qint64 serial, const QString &version, qint64 size, const QByteArray &sha256Hex)
{
    return "tavo-package-v2\nline=duno6\nserial=" + QByteArray::number(serial) + "\nversion=" + version.toUtf8()
        + "\nsize=" + QByteArray::number(size) + "\nsha256=" + sha256Hex + '\n';
}

// A version document for body signed by key as host/publish.py signs it (tavo-package-v2).
inline QByteArray signedVersionJson(const TestSigningKey &key, const QString &version, const QByteArray &body,
                                    qint64 serial, QString *errorString)
{
    const QByteArray hash = QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex();
    const QByteArray signature = key.sign(signedTextV2(serial, version, body.size(), hash), errorString);
    return QStringLiteral("{\"duno6\": {\"version\": \"%1\", \"serial\": \"%2\", \"size\": \"%3\", \"sha256\": \"%4\", "
                          "\"signature\": \"%5\"}}")
        .arg(version)
        .arg(serial)
        .arg(body.size())
        .arg(QString::fromLatin1(hash), QString::fromLatin1(signature.toBase64()))
        .toUtf8();
}

// The text a tavo-package-v3 signature covers: the manifest's path, size and SHA-256 after the
// line, then v2's lines.
inline QByteArray signedTextV3(const QString &manifestPath, qint64 manifestSize, const QByteArray &manifestSha256Hex,
                               qint64 serial, const QString &version, qint64 size, const QByteArray &sha256Hex)
{
    return "tavo-package-v3\nline=duno6\nmanifest.path=" + manifestPath.toUtf8() + "\nmanifest.size="
        + QByteArray::number(manifestSize) + "\nmanifest.sha256=" + manifestSha256Hex + "\nserial="
        + QByteArray::number(serial) + "\nversion=" + version.toUtf8() + "\nsize=" + QByteArray::number(size)
        + "\nsha256=" + sha256Hex + '\n';
}

// The manifest's path as host/publish.py names it.
inline QString manifestPathOf(const QString &version)
{
    return QStringLiteral("duno/DUNO_%1.manifest.json").arg(version);
}

// A version document for body and its manifest signed by key as host/publish.py signs it by
// default (tavo-package-v3).
inline QByteArray signedVersionJsonV3(const TestSigningKey &key, const QString &version, const QByteArray &body,
                                      const QByteArray &manifest, qint64 serial, QString *errorString)
{
    const QByteArray hash = QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex();
    const QByteArray manifestHash = QCryptographicHash::hash(manifest, QCryptographicHash::Sha256).toHex();
    const QByteArray signature = key.sign(
        signedTextV3(manifestPathOf(version), manifest.size(), manifestHash, serial, version, body.size(), hash),
        errorString);
    return QStringLiteral("{\"duno6\": {\"version\": \"%1\", \"serial\": \"%2\", \"size\": \"%3\", \"sha256\": \"%4\", "
                          "\"manifest\": {\"path\": \"%5\", \"size\": \"%6\", \"sha256\": \"%7\"}, "
                          "\"signature\": \"%8\"}}")
        .arg(version)
        .arg(serial)
        .arg(body.size())
        .arg(QString::fromLatin1(hash), manifestPathOf(version))
        .arg(manifest.size())
        .arg(QString::fromLatin1(manifestHash), QString::fromLatin1(signature.toBase64()))
        .toUtf8();
}

inline QByteArray versionJson(const QString &version)
{
    return QStringLiteral("{\"duno6\": {\"version\": \"%1\", \"notes\": \"x\"}, \"duno5\": {\"version\": \"5.0\"}}")
        .arg(version)
        .toUtf8();
}

// The manifest the publishing tool (host/publish.py, run by python from hostDir) writes for
// the package at zipPath; empty, with the reason, when it cannot be had.
inline QByteArray manifestByPublisher(const QString &python, const QString &hostDir, const QString &zipPath,
                                      const QString &version, QString *error)
{
    QProcess process;
    process.start(python, {QStringLiteral("-c"),
                           QStringLiteral("import sys; sys.path.insert(0, sys.argv[1]); import publish; "
                                          "sys.stdout.buffer.write(publish.package_manifest(sys.argv[2], sys.argv[3]))"),
                           hostDir, zipPath, version});
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *error = QStringLiteral("the publishing tool wrote no manifest: ") + QString::fromUtf8(process.readAllStandardError());
        return QByteArray();
    }
    return process.readAllStandardOutput();
}
