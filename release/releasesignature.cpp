/*
 * Checks the Ed25519 signature over a package line's JSON object, and hashes a package piece by
 * piece. readSignedRelease parses the members strictly into a SignedRelease, signedReleaseText
 * rebuilds the signed text from those parsed values, and verifyEd25519 tries the keys on it in
 * turn. Since the parsed values are verified and not the JSON bytes, the helpers accept just one
 * spelling of each number and hash. PackageHash shares no state with the rest: reset, add the
 * data, then take the result.
 */
#include "releasesignature.h"

#include <QJsonValue>

#include <openssl/evp.h>

#include <memory>

namespace {

constexpr int publicKeySize = 32;
constexpr int signatureSize = 64;
constexpr int sha256Size = 32;

// Deleters for the unique_ptrs in verifyEd25519, so that its early returns free the OpenSSL
// objects too.
struct PkeyFree
{
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree
{
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};

bool verifyEd25519(const QByteArray &publicKey, const QByteArray &message, const QByteArray &signature)
{
    const std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char *>(publicKey.constData()),
        size_t(publicKey.size())));
    const std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
    if (!key || !context)
        return false;
    // Ed25519 hashes the message itself: no digest is named, and it is verified in one go.
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    // OpenSSL returns 1 for a match, 0 for a mismatch and possibly a negative value for other
    // errors. Comparing with 1 keeps an error from counting as true.
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
                            size_t(signature.size()), reinterpret_cast<const unsigned char *>(message.constData()),
                            size_t(message.size()))
        == 1;
}

// True for an empty text as well; isSha256Hex adds the length check.
bool isLowerHex(const QString &text)
{
    for (const QChar c : text) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    }
    return true;
}

// Decimal digits without a leading zero, small enough for qint64; -1 otherwise.
qint64 parseDecimal(const QString &text)
{
    // 18 digits reach at most 999999999999999999, which fits a qint64, so toLongLong cannot
    // overflow. "0" gives 0, "007" and "" give -1. Without leading zeros, QByteArray::number
    // spells the value in the signed text as it stood in the document.
    if (text.isEmpty() || text.size() > 18 || (text.size() > 1 && text.startsWith(QLatin1Char('0'))))
        return -1;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return -1;
    }
    return text.toLongLong();
}

// prefix names the enclosing object for the reason, e.g. "manifest.".
bool member(const QJsonObject &line, const char *name, QString *value, QString *reason,
            QLatin1String prefix = QLatin1String())
{
    const QJsonValue item = line.value(QLatin1String(name));
    if (item.isUndefined()) {
        *reason = QStringLiteral("member \"%1%2\" is missing").arg(prefix, QLatin1String(name));
        return false;
    }
    // A JSON number is refused too: "1200" in quotes passes, a bare 1200 does not.
    if (!item.isString()) {
        *reason = QStringLiteral("member \"%1%2\" is not a string").arg(prefix, QLatin1String(name));
        return false;
    }
    *value = item.toString();
    return true;
}

bool isSha256Hex(const QString &text)
{
    return text.size() == 2 * sha256Size && isLowerHex(text);
}

// A path below /download/ that a client may ask the host for as it stands: no escape from
// the folder, nothing a URL or the host would read otherwise, nothing hidden.
bool isPlainHostPath(const QString &path)
{
    if (path.isEmpty() || path.size() > 256)
        return false;
    // split keeps empty parts, so a leading, trailing or doubled slash fails below. The test for a
    // leading dot covers "." and ".." along with hidden names: "a/../b" fails at its second part.
    for (const QString &part : path.split(QLatin1Char('/'))) {
        if (part.isEmpty() || part.startsWith(QLatin1Char('.')))
            return false;
        for (const QChar c : part) {
            const bool plain = (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
                || (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) || (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
                || c == QLatin1Char('.') || c == QLatin1Char('_') || c == QLatin1Char('+') || c == QLatin1Char('-');
            // '%' is not in the set, so a percent-encoded slash or dot cannot slip through either.
            if (!plain)
                return false;
        }
    }
    return true;
}

// A size and a SHA-256 as the signed text spells them; name is the members' prefix
// ("" or "manifest.").
bool readSizeAndHash(const QString &sizeText, const QString &hashText, const QString &name, qint64 *size,
                     QByteArray *sha256, QString *reason)
{
    *size = parseDecimal(sizeText);
    if (*size < 0) {
        *reason = QStringLiteral("member \"%1size\" is not a number of bytes").arg(name);
        return false;
    }
    // Must come before fromHex, which skips characters that are not hexadecimal. Upper case is
    // refused because toHex writes lower case into the signed text.
    if (!isSha256Hex(hashText)) {
        *reason = QStringLiteral("member \"%1sha256\" is not %2 lower-case hexadecimal digits")
                      .arg(name)
                      .arg(2 * sha256Size);
        return false;
    }
    *sha256 = QByteArray::fromHex(hashText.toLatin1());
    return true;
}

// May leave *read partly filled on failure; the caller passes a local object and drops it then. On
// success manifestSha256 holds 32 bytes, which makes hasManifest() true and selects the v3 text.
bool readManifestMembers(const QJsonValue &item, SignedRelease *read, QString *reason)
{
    if (!item.isObject()) {
        *reason = QStringLiteral("member \"manifest\" is not an object");
        return false;
    }
    const QJsonObject manifest = item.toObject();
    const QLatin1String prefix("manifest.");
    QString path, sizeText, hashText;
    if (!member(manifest, "path", &path, reason, prefix) || !member(manifest, "size", &sizeText, reason, prefix)
        || !member(manifest, "sha256", &hashText, reason, prefix))
        return false;
    if (!isPlainHostPath(path)) {
        *reason = QStringLiteral("member \"manifest.path\" is not a plain path below the download folder");
        return false;
    }
    if (!readSizeAndHash(sizeText, hashText, QStringLiteral("manifest."), &read->manifestSize, &read->manifestSha256,
                         reason))
        return false;
    read->manifestPath = path;
    return true;
}

} // namespace

// The signature covers these exact bytes, so the order of the members, the line feeds and the
// final one are all part of the format. A change to any of them makes existing signatures fail.
QByteArray signedReleaseText(const SignedRelease &release)
{
    const QByteArray tail = "version=" + release.version.toUtf8() + "\nsize=" + QByteArray::number(release.size)
        + "\nsha256=" + release.sha256.toHex() + '\n';
    // Asks hasSerial and not the value: a document with serial "0" is a v2 text containing
    // "serial=0", not a v1 text.
    if (!release.hasSerial)
        return "tavo-package-v1\nline=duno6\n" + tail;
    const QByteArray serialAndTail = "serial=" + QByteArray::number(release.serial) + '\n' + tail;
    if (!release.hasManifest())
        return "tavo-package-v2\nline=duno6\n" + serialAndTail;
    return "tavo-package-v3\nline=duno6\nmanifest.path=" + release.manifestPath.toUtf8() + "\nmanifest.size="
        + QByteArray::number(release.manifestSize) + "\nmanifest.sha256=" + release.manifestSha256.toHex() + '\n'
        + serialAndTail;
}

// Empty items are skipped, so an empty list or a trailing comma adds no key. An item that decodes
// to another length is kept here, and readSignedRelease then refuses to read anything with that
// list.
QList<QByteArray> parsePublicKeys(const QByteArray &list)
{
    QList<QByteArray> keys;
    for (const QByteArray &key : list.split(',')) {
        if (!key.isEmpty())
            keys.append(QByteArray::fromBase64(key));
    }
    return keys;
}

// *release is written only after a key has verified the signature; on failure it keeps its former
// value and only *reason is set.
bool readSignedRelease(const QJsonObject &line, const QList<QByteArray> &publicKeys, SignedRelease *release,
                       QString *reason)
{
    for (const QByteArray &key : publicKeys) {
        if (key.size() != publicKeySize) {
            *reason = QStringLiteral("a built-in public key is not an Ed25519 key of %1 bytes").arg(publicKeySize);
            return false;
        }
    }
    // Without a key nothing could be verified, so this is a failure and not a pass.
    if (publicKeys.isEmpty()) {
        *reason = QStringLiteral("no public key is built in");
        return false;
    }
    QString version, sizeText, hashText, signatureText, serialText;
    if (!member(line, "version", &version, reason) || !member(line, "size", &sizeText, reason)
        || !member(line, "sha256", &hashText, reason) || !member(line, "signature", &signatureText, reason))
        return false;
    // Presence alone decides: a "serial" that is null or a number fails in member() instead of
    // being read as a document without one.
    const bool hasSerial = line.contains(QLatin1String("serial"));
    qint64 serial = 0;
    if (hasSerial) {
        if (!member(line, "serial", &serialText, reason))
            return false;
        serial = parseDecimal(serialText);
        if (serial < 0) {
            *reason = QStringLiteral("member \"serial\" is not a number");
            return false;
        }
    }

    qint64 size = -1;
    QByteArray sha256;
    if (!readSizeAndHash(sizeText, hashText, QString(), &size, &sha256, reason))
        return false;
    // Only the one canonical spelling: a decoder that skips stray characters would let a
    // document carry text the signature does not cover.
    const QByteArray signature = QByteArray::fromBase64(signatureText.toLatin1());
    // Encoding the decoded bytes again must give the same text. A 64-byte signature takes 88
    // characters ending in "=="; the same text without its padding is refused.
    if (QString::fromLatin1(signature.toBase64()) != signatureText) {
        *reason = QStringLiteral("member \"signature\" is not base64");
        return false;
    }
    if (signature.size() != signatureSize) {
        *reason = QStringLiteral("member \"signature\" is %1 bytes, not %2").arg(signature.size()).arg(signatureSize);
        return false;
    }

    SignedRelease read;
    read.version = version;
    read.size = size;
    read.sha256 = sha256;
    read.serial = serial;
    read.hasSerial = hasSerial;
    read.line = line;
    const QJsonValue manifest = line.value(QLatin1String("manifest"));
    // A null manifest is not undefined, so it goes on to readManifestMembers and is refused there
    // as no object.
    if (!manifest.isUndefined()) {
        // v3 builds on v2: a text with a manifest but no serial was never signed.
        if (!hasSerial) {
            *reason = QStringLiteral("member \"manifest\" comes without a \"serial\"");
            return false;
        }
        if (!readManifestMembers(manifest, &read, reason))
            return false;
    }
    const QByteArray text = signedReleaseText(read);
    // During a change of keys installers carry the old key and the new one.
    for (const QByteArray &key : publicKeys) {
        if (verifyEd25519(key, text, signature)) {
            *release = read;
            return true;
        }
    }
    *reason = QStringLiteral("the signature does not match manifest, serial, version, size and SHA-256: "
                             "made with another key, or the members were changed");
    return false;
}

// A failed allocation is not reported here; reset() turns it into m_failed, and result() then
// stays empty.
PackageHash::PackageHash() : m_context(EVP_MD_CTX_new())
{
    reset();
}

PackageHash::~PackageHash()
{
    EVP_MD_CTX_free(m_context);
}

// Starts a new hash in the same context, dropping unfinished data, the kept result and an earlier
// failure.
void PackageHash::reset()
{
    m_result.clear();
    m_failed = !m_context || EVP_DigestInit_ex(m_context, EVP_sha256(), nullptr) != 1;
}

void PackageHash::addData(const QByteArray &data)
{
    addData(data.constData(), data.size());
}

void PackageHash::addData(const char *data, qsizetype size)
{
    // Once result() has finished the digest, further data is ignored until reset(). A failure
    // likewise sticks until then.
    if (!m_failed && m_result.isEmpty())
        m_failed = EVP_DigestUpdate(m_context, data, size_t(size)) != 1;
}

QByteArray PackageHash::result()
{
    // EVP_DigestFinal_ex may run only once per hash, so later calls return the kept bytes. After a
    // failure m_result is still empty, and that is what the caller gets.
    if (m_failed || !m_result.isEmpty())
        return m_result;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(m_context, digest, &length) != 1 || length != sha256Size) {
        m_failed = true;
        return {};
    }
    m_result = QByteArray(reinterpret_cast<const char *>(digest), int(length));
    return m_result;
}
