#pragma once

// The signed members of a version document, what the package it names must turn out to
// be, and the package's hash. Qt Core and libcrypto only, the same on every platform.
#include <QByteArray>
#include <QJsonObject>
#include <QString>

struct evp_md_ctx_st;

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
    // The 32 bytes of the hash of everything added since reset(); empty if libcrypto failed,
    // which matches no signed hash.
    QByteArray result();

private:
    evp_md_ctx_st *m_context = nullptr;
    QByteArray m_result;
    bool m_failed = false;
};
