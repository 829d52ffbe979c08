// One installer without a window, as one of many on a release day: the installation core
// onto a folder that stands for the stick, from the download host (or an edge in front of
// it) that its CA vouches for, the release checked with the signing key as a release build
// checks it. It checks the version, installs as soon as it is ready to, and exits 0 only
// once the installation reached Installed (the window's "Installer ready."). Its own
// TMPDIR and XDG_CONFIG_HOME keep the package and the release record apart from every
// other client's. Prints key=value lines:
//   result          installed, or the report or stage it ended with
//   ready_seconds   from the start to ready to install (the version check)
//   installed_seconds  from the start to Installed
//   package_bytes   the package bytes the download reported
//
//   load_client HOST:PORT CA_PEM STICK_FOLDER PACKAGE_PUBLIC_KEY [TIMEOUT_SECONDS]
//
// PACKAGE_PUBLIC_KEY is the base64 of the 32-byte key, as TAVO_PACKAGE_PUBLIC_KEY.

#include "installation.h"
#include "installtest.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMetaEnum>
#include <QSslCertificate>
#include <QTimer>

#include <cstdio>

namespace {

using Stage = Installation::Stage;
using Report = Installation::Report;

template<typename E>
QString nameOf(E value)
{
    return QString::fromLatin1(QMetaEnum::fromType<E>().valueToKey(int(value)));
}

int fail(const QString &why)
{
    std::printf("result=%s\n", qPrintable(QString(why).replace(QLatin1Char('\n'), QLatin1Char(' '))));
    std::fprintf(stderr, "load_client: %s\n", qPrintable(why));
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    QElapsedTimer clock;
    clock.start();
    // The diagnostic lines of fifty clients would be timed too.
    if (qEnvironmentVariableIsEmpty("QT_LOGGING_RULES"))
        qputenv("QT_LOGGING_RULES", "default.debug=false");
    QCoreApplication app(argc, argv);
    // The release record goes where the client's own XDG_CONFIG_HOME says, under a name of
    // the bench's, never into the program's own settings.
    QCoreApplication::setOrganizationName(QStringLiteral("tavo-bench"));
    QCoreApplication::setApplicationName(QStringLiteral("load-client"));
    const QStringList args = app.arguments();
    if (args.size() < 5 || args.size() > 6)
        return fail(QStringLiteral("usage: load_client HOST:PORT CA_PEM STICK_FOLDER PACKAGE_PUBLIC_KEY "
                                   "[TIMEOUT_SECONDS]"));
    const QList<QSslCertificate> ca = QSslCertificate::fromPath(args.at(2), QSsl::Pem);
    if (ca.isEmpty())
        return fail(QStringLiteral("no certificate in %1").arg(args.at(2)));
    const QString stick = QDir(args.at(3)).absolutePath();
    if (!QFileInfo(stick).isDir())
        return fail(QStringLiteral("%1 is not a folder").arg(stick));
    const QByteArray key = QByteArray::fromBase64(args.at(4).toLatin1());
    if (key.size() != 32)
        return fail(QStringLiteral("%1 is not the base64 of a 32-byte key").arg(args.at(4)));
    const int timeoutSeconds = args.size() == 6 ? args.at(5).toInt() : 600;
    if (timeoutSeconds <= 0)
        return fail(QStringLiteral("%1 is not a number of seconds").arg(args.at(5)));

    InstallerSeams seams = isolatedSeams();
    seams.volumes = [stick] { return QList<Volume>{folderVolume(stick, QStringLiteral("TAVO LOAD"))}; };
    seams.downloadHost = args.at(1);
    seams.caCertificates = ca;
    seams.packagePublicKeys = {key};
    seams.settingsFile.clear();

    Installation installation(seams);
    qint64 readyNs = -1;
    qint64 installedNs = -1;
    qint64 packageBytes = -1;
    Report last = Report::CheckingVersion;
    QString failure;
    const auto installed = [&] {
        return installation.stage() == Stage::Installed && last == Report::Installed;
    };
    const auto finishIfInstalled = [&] {
        if (installedNs < 0 && installed()) {
            installedNs = clock.nsecsElapsed();
            app.exit(0);
        }
    };
    QObject::connect(&installation, &Installation::downloadProgress, &app,
                     [&](qint64 read, qint64) { packageBytes = read; });
    QObject::connect(&installation, &Installation::statusChanged, &app, [&](const Installation::Status &status) {
        last = status.report;
        if (readyNs < 0) {
            if (status.report == Report::ReadyToInstall) {
                readyNs = clock.nsecsElapsed();
                // As a click would, once the report has been delivered.
                QTimer::singleShot(0, &app, [&] {
                    installation.install();
                    if (installation.stage() != Stage::Downloading) {
                        failure = QStringLiteral("no download started on install");
                        app.exit(1);
                    }
                });
            } else if (status.report != Report::Restoring && status.report != Report::CheckingVersion) {
                failure = nameOf(status.report);
                app.exit(1);
            }
            return;
        }
        finishIfInstalled();
    });
    QObject::connect(&installation, &Installation::stageChanged, &app, [&](Stage stage) {
        // A run that goes back to Idle has failed; its last report says why.
        if (readyNs >= 0 && stage == Stage::Idle) {
            failure = nameOf(last);
            app.exit(1);
            return;
        }
        finishIfInstalled();
    });
    QTimer::singleShot(timeoutSeconds * 1000, &app, [&] {
        failure = QStringLiteral("no result after %1 s (%2/%3)")
                      .arg(timeoutSeconds)
                      .arg(nameOf(installation.stage()), nameOf(last));
        app.exit(1);
    });

    if (!installation.findStick())
        return fail(QStringLiteral("no stick at %1").arg(stick));
    installation.resume();
    const int status = app.exec();
    if (status != 0 || installedNs < 0)
        return fail(failure.isEmpty() ? QStringLiteral("the installation did not end installed") : failure);

    std::printf("result=installed\n");
    std::printf("ready_seconds=%.3f\n", double(readyNs) / 1e9);
    std::printf("installed_seconds=%.3f\n", double(installedNs) / 1e9);
    std::printf("package_bytes=%lld\n", static_cast<long long>(packageBytes));
    return 0;
}
