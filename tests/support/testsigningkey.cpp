/*
 * Each step runs openssl as a child process: the private key and the message go through files in
 * one temporary folder, while the public key and signature come back on standard output.
 * generate() must succeed before sign() is called, since sign() reads the key file from the folder
 * generate() made.
 */
#include "testsigningkey.h"

#include <QFile>
#include <QProcess>
#include <QStringList>

namespace {

// Blocks the caller, up to 10 s for the start and 30 s for the run. *output is set only on success
// and *errorString only on failure.
bool openssl(const QStringList &arguments, QByteArray *output, QString *errorString)
{
    QProcess process;
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForStarted(10000) || !process.waitForFinished(30000)) {
        process.kill();
        // Lets the killed child end before the local QProcess is destroyed.
        process.waitForFinished();
        *errorString = QStringLiteral("cannot run openssl %1: %2").arg(arguments.join(QLatin1Char(' ')), process.errorString());
        return false;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *errorString = QStringLiteral("openssl %1 failed: %2")
                           .arg(arguments.join(QLatin1Char(' ')), QString::fromLocal8Bit(process.readAllStandardError()).trimmed());
        return false;
    }
    *output = process.readAllStandardOutput();
    return true;
}

// What an Ed25519 public key in DER (SubjectPublicKeyInfo) starts with; the 32 key bytes follow.
const QByteArray ed25519DerPrefix = QByteArray::fromHex("302a300506032b6570032100");

} // namespace

bool TestSigningKey::generate(QString *errorString)
{
    // Replacing the folder deletes an earlier one with its private key; m_publicKey keeps its old
    // value until the new pair is complete.
    m_dir = std::make_unique<QTemporaryDir>();
    if (!m_dir->isValid()) {
        *errorString = QStringLiteral("no temporary folder for the key: %1").arg(m_dir->errorString());
        return false;
    }
    const QString key = m_dir->filePath(QStringLiteral("signing.key"));
    QByteArray der;
    if (!openssl({QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("ed25519"),
                  QStringLiteral("-out"), key},
                 &der, errorString)
        || !openssl({QStringLiteral("pkey"), QStringLiteral("-in"), key, QStringLiteral("-pubout"),
                     QStringLiteral("-outform"), QStringLiteral("DER")},
                    &der, errorString))
        return false;
    // The prefix is 12 bytes, so the whole must be 44; mid(12) then leaves the 32 key bytes.
    if (der.size() != ed25519DerPrefix.size() + 32 || !der.startsWith(ed25519DerPrefix)) {
        *errorString = QStringLiteral("openssl gave no Ed25519 public key");
        return false;
    }
    m_publicKey = der.mid(ed25519DerPrefix.size());
    return true;
}

QByteArray TestSigningKey::sign(const QByteArray &message, QString *errorString) const
{
    // openssl 3.0 signs Ed25519 only from a file, not from a pipe.
    const QString text = m_dir->filePath(QStringLiteral("message"));
    QFile file(text);
    // The file name is reused, so truncating keeps the tail of a longer earlier message from being
    // signed too.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(message) != message.size()) {
        *errorString = QStringLiteral("cannot write %1: %2").arg(text, file.errorString());
        return {};
    }
    // Flushes buffered data, so that openssl reads the whole message.
    file.close();
    QByteArray signature;
    if (!openssl({QStringLiteral("pkeyutl"), QStringLiteral("-sign"), QStringLiteral("-inkey"),
                  m_dir->filePath(QStringLiteral("signing.key")), QStringLiteral("-rawin"), QStringLiteral("-in"), text},
                 &signature, errorString))
        return {};
    if (signature.size() != 64) {
        *errorString = QStringLiteral("openssl gave a signature of %1 bytes").arg(signature.size());
        return {};
    }
    return signature;
}
