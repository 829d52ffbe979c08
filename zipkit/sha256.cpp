/*
 * Hashes through one libcrypto context; the first failure sticks, so later data is skipped and the
 * result stays empty.
 */
#include "sha256.h"

#include <openssl/evp.h>

namespace ckzip {

Sha256::Sha256()
    : context(EVP_MD_CTX_new())
{
    failed = !context || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1;
}

Sha256::~Sha256()
{
    EVP_MD_CTX_free(context);
}

void Sha256::addData(const char *data, qsizetype size)
{
    // A finalised context takes no more data, so bytes added after result() are dropped.
    if (!failed && digest.isEmpty())
        failed = EVP_DigestUpdate(context, data, size_t(size)) != 1;
}

QByteArray Sha256::result()
{
    if (failed || !digest.isEmpty())
        return failed ? QByteArray() : digest;
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context, bytes, &length) != 1 || length != 32) {
        failed = true;
        return {};
    }
    // Kept because the context can be finalised only once; repeated calls return this.
    digest = QByteArray(reinterpret_cast<const char *>(bytes), qsizetype(length));
    return digest;
}

} // namespace ckzip
