#pragma once

#include <QByteArray>

struct evp_md_ctx_st;

namespace ckzip {

// SHA-256 fed in pieces, by libcrypto: Qt 6.4's QCryptographicHash does not use the
// processor's SHA instructions and hashes at about a tenth of the speed, slower than an
// entry is inflated and written.
class Sha256
{
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void addData(const char *data, qsizetype size);
    // The 32 bytes of the hash of everything added; empty where libcrypto failed, which
    // matches no expected hash. Nothing more may be added after.
    QByteArray result();

private:
    evp_md_ctx_st *context = nullptr;
    QByteArray digest;
    bool failed = false;
};

} // namespace ckzip
