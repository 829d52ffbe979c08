#pragma once

// The signed members of a version document, what the package it names must turn out to
// be, and the package's hash. Qt Core and libcrypto only, the same on every platform.
#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

struct evp_md_ctx_st;

struct SignedRelease
{
    QString version;
    qint64 size = -1;
    QByteArray sha256; // 32 bytes
    // Counts the publisher's documents up; 0 for one signed before there were serials.
    qint64 serial = 0;
    bool hasSerial = false; // signed as tavo-package-v2 or v3
    // The manifest of the package's entries (tavo-package-v3): its path below /download/ on
    // the host, its size and its SHA-256 (32 bytes). Empty, and size -1, for v1 and v2.
    QString manifestPath;
    qint64 manifestSize = -1;
    QByteArray manifestSha256;
    QJsonObject line; // the package line's object it was read from, signature and all

    bool hasManifest() const { return !manifestSha256.isEmpty(); }
};

// The text the signature covers, as host/README.md describes it: tavo-package-v3 when the
// release has a manifest, v2 when it has a serial, v1 otherwise.
QByteArray signedReleaseText(const SignedRelease &release);

// Reads "version", "size", "sha256", "signature" and, when present, "serial" and "manifest"
// (which needs a serial) of the package line's object and checks the signature with each of
// publicKeys (the 32 bytes of Ed25519 keys) until one verifies it. On failure returns false
// with the reason, one line, in *reason.
bool readSignedRelease(const QJsonObject &line, const QList<QByteArray> &publicKeys, SignedRelease *release,
                       QString *reason);

// The keys of a comma-separated list of base64 keys, as the build is given them.
QList<QByteArray> parsePublicKeys(const QByteArray &list);

// SHA-256 fed in pieces. libcrypto's, not QCryptographicHash: Qt 6.4's own implementation
// does not use the processor's SHA instructions and hashes at a tenth of the speed, slower
// than the package arrives.
class PackageHash
{
public:
    PackageHash();
    ~PackageHash();
    PackageHash(const PackageHash &) = delete;
    PackageHash &operator=(const PackageHash &) = delete;

    void reset();
    void addData(const QByteArray &data);
    void addData(const char *data, qsizetype size);
    // The 32 bytes of the hash of everything added since reset(); empty if libcrypto failed,
    // which matches no signed hash.
    QByteArray result();

private:
    evp_md_ctx_st *m_context = nullptr;
    QByteArray m_result;
    bool m_failed = false;
};
