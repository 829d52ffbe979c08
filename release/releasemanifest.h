#pragma once

// The manifest of a package (host/README.md): every entry with its hashes and where its bytes
// lie, so that an entry can be fetched alone with one range and checked. Qt Core only.
#include "releasesignature.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

struct ManifestEntry
{
    QString path; // as stored in the package, '/'-separated; a folder's ends in '/'
    bool folder = false;
    qint64 size = 0;       // uncompressed
    QByteArray sha256;     // 32 bytes, of the uncompressed bytes
    quint32 crc32 = 0;
    int method = 0;        // 0 stored, 8 deflate
    qint64 compressed = 0; // the length of the compressed data
    qint64 offset = 0;     // of the local header in the package
    qint64 length = 0;     // from the local header through the data and its descriptor
};

class ReleaseManifest
{
public:
    // The manifest in bytes, if they are the one release signs (size and SHA-256), describe
    // release's package and hold only entries an installation can take: relative paths
    // without "..", "." or empty parts, backslashes, drives or colons, none twice (case
    // folded, as FAT compares), each inside the package before its central directory; no
    // name the archive kit refuses (<>"|?*, a part ending in a dot or a space, a device).
    // Otherwise none, with the reason, one line, in *why.
    static std::optional<ReleaseManifest> read(const QByteArray &bytes, const SignedRelease &release, QString *why);

    qint64 packageSize() const { return m_packageSize; }
    QByteArray packageSha256() const { return m_packageSha256; }
    // The central directory through the end of the package.
    qint64 directoryOffset() const { return m_directoryOffset; }
    qint64 directoryLength() const { return m_directoryLength; }
    QByteArray directorySha256() const { return m_directorySha256; }
    // In the order of their offsets.
    const QList<ManifestEntry> &entries() const { return m_entries; }

private:
    qint64 m_packageSize = 0;
    QByteArray m_packageSha256;
    qint64 m_directoryOffset = 0;
    qint64 m_directoryLength = 0;
    QByteArray m_directorySha256;
    QList<ManifestEntry> m_entries;
};
