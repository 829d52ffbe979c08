#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <memory>

// An Ed25519 key pair made at run time with the openssl command-line tool, which also
// signs, the way host/publish.py does. Nothing is committed.
class TestSigningKey
{
public:
    // A fresh pair; false on failure, with the reason in *errorString.
    bool generate(QString *errorString);
    QByteArray publicKey() const { return m_publicKey; } // the key's 32 bytes
    // The 64-byte signature of message; empty on failure, with the reason in *errorString.
    QByteArray sign(const QByteArray &message, QString *errorString) const;

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QByteArray m_publicKey;
};
