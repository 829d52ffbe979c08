/*
 * Makes two unrelated certificate authorities, and a server certificate signed by each, with the
 * openssl command-line tool, and hands them over as PEM bytes. generate writes the configuration
 * into a temporary folder, where a Generator runs the commands one after another, each building on
 * files from the ones before. shared does this once per process and keeps either the result or the
 * reason for the failure. The files go with the temporary folder, and the authorities' private
 * keys are not among the bytes handed over.
 */
#include "testcertificates.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>

#include <mutex>

namespace {

// Our own configuration, so that the system's openssl.cnf cannot add or clash with
// extensions.
const char opensslConfig[] = R"(
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
)";

// Runs commands in one folder. Each step returns false and leaves its reason in m_error, so steps
// can be chained with && and the reason fetched once at the end.
class Generator
{
public:
    Generator(const QString &program, const QString &dir) : m_program(program), m_dir(dir) {}

    bool run(const QStringList &arguments)
    {
        QProcess process;
        process.setWorkingDirectory(m_dir);
        // openssl complains on standard error; merged, the text is there for readAll when a
        // command fails.
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(m_program, arguments);
        if (!process.waitForStarted(10000)) {
            m_error = QStringLiteral("cannot run the openssl command-line tool (%1): %2; "
                                     "it is needed to generate the test certificates")
                          .arg(m_program, process.errorString());
            return false;
        }
        if (!process.waitForFinished(30000)) {
            // Waiting after the kill lets the process end before the QProcess is destroyed and the
            // folder removed.
            process.kill();
            process.waitForFinished();
            m_error = QStringLiteral("openssl %1 did not finish").arg(arguments.join(QLatin1Char(' ')));
            return false;
        }
        // The exit code means something only after a normal exit, so a crash is asked for first.
        if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
            m_error = QStringLiteral("openssl %1 failed (exit code %2): %3")
                          .arg(arguments.join(QLatin1Char(' ')))
                          .arg(process.exitCode())
                          .arg(QString::fromLocal8Bit(process.readAll()).trimmed());
            return false;
        }
        return true;
    }

    bool read(const QString &name, QByteArray *out)
    {
        QFile file(QDir(m_dir).filePath(name));
        if (!file.open(QIODevice::ReadOnly)) {
            m_error = QStringLiteral("cannot read generated %1: %2").arg(name, file.errorString());
            return false;
        }
        *out = file.readAll();
        return true;
    }

    // A CA named caName, and a server certificate signed by it; files carry prefix.
    bool makeAuthority(const QString &prefix, const QString &caName, QByteArray *caPem,
                       QByteArray *serverPem, QByteArray *serverKeyPem)
    {
        // The prefix keeps the files of both authorities apart in the same folder.
        const QString caKey = prefix + QStringLiteral("-ca.key");
        const QString caCert = prefix + QStringLiteral("-ca.pem");
        const QString key = prefix + QStringLiteral("-server.key");
        const QString csr = prefix + QStringLiteral("-server.csr");
        const QString cert = prefix + QStringLiteral("-server.pem");
        const QString cnf = QStringLiteral("openssl.cnf");
        // The order is fixed: the CA's key, its self-signed certificate, the server's key, a
        // request for it, and the signing with the CA's key. The extensions are named in the
        // signing step because x509 -req does not take them from the request by default; without
        // them the certificate would lack the names clients check. Both certificates last two
        // days.
        return run({ "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", caKey })
                && run({ "req", "-new", "-x509", "-config", cnf, "-extensions", "ca_ext",
                         "-key", caKey, "-subj", "/CN=" + caName, "-days", "2", "-sha256",
                         "-set_serial", serial(), "-out", caCert })
                && run({ "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key })
                && run({ "req", "-new", "-config", cnf, "-key", key, "-subj", "/CN=127.0.0.1",
                         "-out", csr })
                && run({ "x509", "-req", "-in", csr, "-CA", caCert, "-CAkey", caKey,
                         "-set_serial", serial(), "-days", "2", "-sha256", "-extfile", cnf,
                         "-extensions", "server_ext", "-out", cert })
                && read(caCert, caPem) && read(cert, serverPem) && read(key, serverKeyPem);
    }

    QString error() const { return m_error; }

private:
    // Shifting a 64-bit number right by two leaves it below 2^62, so the sign bit stays clear. The
    // 0x makes openssl read the digits as hexadecimal.
    static QString serial()
    {
        // Positive and unique enough that no two certificates of a run share one.
        const quint64 value = QRandomGenerator::global()->generate64() >> 2;
        return QStringLiteral("0x") + QString::number(value, 16);
    }

    QString m_program;
    QString m_dir;
    QString m_error;
};

} // namespace

// *out is written only once both authorities are complete; after a failure it is as the caller
// left it.
bool TestCertificates::generate(const QString &opensslProgram, TestCertificates *out,
                                QString *errorString)
{
    QTemporaryDir dir;
    if (!dir.isValid()) {
        *errorString = QStringLiteral("cannot create a temporary directory for the test "
                                      "certificates: %1").arg(dir.errorString());
        return false;
    }
    QFile config(dir.filePath(QStringLiteral("openssl.cnf")));
    if (!config.open(QIODevice::WriteOnly) || config.write(opensslConfig) < 0) {
        *errorString = QStringLiteral("cannot write %1: %2").arg(config.fileName(), config.errorString());
        return false;
    }
    // Puts the text on disk before openssl, another process, reads the file.
    config.close();

    Generator generator(opensslProgram, dir.path());
    TestCertificates result;
    if (!generator.makeAuthority(QStringLiteral("test"), QStringLiteral("Tavo Test CA"),
                                 &result.caCertificatePem, &result.serverCertificatePem,
                                 &result.serverKeyPem)
        || !generator.makeAuthority(QStringLiteral("foreign"), QStringLiteral("Unrelated Test CA"),
                                    &result.foreignCaCertificatePem,
                                    &result.foreignServerCertificatePem,
                                    &result.foreignServerKeyPem)) {
        *errorString = generator.error();
        return false;
    }
    *out = result;
    return true;
}

// The pointer leads to a static object: it stays valid until the process exits, and the caller
// must not delete it.
const TestCertificates *TestCertificates::shared(QString *errorString)
{
    // Only PEM bytes are kept here: certificate objects would outlive the TLS backend
    // at process exit.
    static std::once_flag once;
    static TestCertificates certificates;
    static bool ok = false;
    static QString error;
    // Threads that call at the same time wait here for the first one. A failure returns normally
    // too, so it also counts as done and is never tried again. The lambda needs no capture because
    // everything it fills is static.
    std::call_once(once, [] {
        const QString program = QStandardPaths::findExecutable(QStringLiteral("openssl"));
        if (program.isEmpty()) {
            error = QStringLiteral("the openssl command-line tool was not found on PATH; it is "
                                   "needed to generate the test certificates (install openssl)");
            return;
        }
        ok = generate(program, &certificates, &error);
    });
    if (!ok) {
        *errorString = error;
        return nullptr;
    }
    return &certificates;
}
