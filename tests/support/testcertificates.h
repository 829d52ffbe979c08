#pragma once

#include <QByteArray>
#include <QString>

// PEM material for the local HTTPS server of the network tests. Nothing is committed:
// everything is made at run time with the openssl command-line tool.
struct TestCertificates
{
    // The CA that tests trust, and a server certificate it signed for
    // 127.0.0.1 (IP SAN) and localhost (DNS SAN).
    QByteArray caCertificatePem;
    QByteArray serverCertificatePem;
    QByteArray serverKeyPem;
    // An unrelated CA and a server certificate of its own, valid for the same names,
    // so that the only fault a client can find is the untrusted issuer.
    QByteArray foreignCaCertificatePem;
    QByteArray foreignServerCertificatePem;
    QByteArray foreignServerKeyPem;

    // Runs opensslProgram in a fresh temporary directory. On failure returns false and
    // says why in *errorString.
    static bool generate(const QString &opensslProgram, TestCertificates *out, QString *errorString);

    // Generated once per process with the openssl found on PATH; null on failure,
    // with the reason in *errorString (the same reason on every later call).
    static const TestCertificates *shared(QString *errorString);
};
