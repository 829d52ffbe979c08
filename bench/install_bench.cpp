// One whole installation through the real window, without a display: the drive is a
// folder, the download host the local nginx. Clicks Install as soon as the window reports
// "Ready to install." and times, from that click, the download (until the last package
// byte is in the temporary file, the moment "Download ready." follows) and the whole
// installation (until the button reads "Start TAVO Studio"). Prints key=value lines.
//
//   install_bench HOST:PORT CA_PEM DRIVE_FOLDER [TIMEOUT_SECONDS [PACKAGE_PUBLIC_KEY]]
//
// With the key (base64, as TAVO_PACKAGE_PUBLIC_KEY) the window checks the signature, size
// and hash of the release as a release build does.

#include "mainwindowprobe.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSslCertificate>
#include <QTimer>

#include <sys/resource.h>

#include <cstdio>

namespace {

long peakRssKib()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss; // KiB on Linux
}

long currentRssKib()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

int fail(const QString &why)
{
    std::fprintf(stderr, "install_bench: %s\n", qPrintable(why));
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The window's diagnostic lines, one per received block, would be timed too.
    if (qEnvironmentVariableIsEmpty("QT_LOGGING_RULES"))
        qputenv("QT_LOGGING_RULES", "default.debug=false");
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 4 || args.size() > 6)
        return fail(QStringLiteral("usage: install_bench HOST:PORT CA_PEM DRIVE_FOLDER [TIMEOUT_SECONDS [PACKAGE_PUBLIC_KEY]]"));
    const QList<QSslCertificate> ca = QSslCertificate::fromPath(args.at(2), QSsl::Pem);
    if (ca.isEmpty())
        return fail(QStringLiteral("no certificate in %1").arg(args.at(2)));
    const int timeoutSeconds = args.size() >= 5 ? args.at(4).toInt() : 600;

    InstallerSeams seams = isolatedSeams();
    const QString drive = args.at(3);
    seams.volumes = [drive] { return QList<Volume>{folderVolume(drive, QStringLiteral("TAVO BENCH"))}; };
    seams.downloadHost = args.at(1);
    seams.caCertificates = ca;
    if (args.size() == 6) {
        seams.packagePublicKey = QByteArray::fromBase64(args.at(5).toLatin1());
        if (seams.packagePublicKey.size() != 32)
            return fail(QStringLiteral("%1 is not the base64 of a 32-byte key").arg(args.at(5)));
    }

    MainWindow window(seams);
    Ui::MainWindow *ui = MainWindowProbe::ui(window);
    QElapsedTimer clock;
    qint64 downloadNs = -1;
    qint64 installNs = -1;
    qint64 packageBytes = -1;
    long rssAtReady = -1;
    long peakAtDownload = -1;
    QString failure;
    bool clicked = false;

    const auto finishIfDone = [&] {
        if (installNs < 0 && ui->pushButton->text() == QLatin1String("Start TAVO Studio")) {
            installNs = clock.nsecsElapsed();
            app.exit(0);
        }
    };
    // Right after the window's own tick, so the moment the button changes is seen at once.
    QObject::connect(MainWindowProbe::pollTimer(window), &QTimer::timeout, &app, finishIfDone);

    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &app, [&] {
        const QString status = ui->progress_label->text();
        if (!clicked) {
            if (status == QLatin1String("Ready to install.")) {
                rssAtReady = currentRssKib();
                clicked = true;
                clock.start();
                ui->pushButton->click();
                QNetworkReply *reply = MainWindowProbe::currentReply(window);
                if (!reply) {
                    failure = QStringLiteral("no download started on Install");
                    app.exit(1);
                    return;
                }
                // Connected after the window's slot, so the bytes are written when it runs.
                QObject::connect(reply, &QNetworkReply::downloadProgress, &app, [&](qint64 read, qint64 total) {
                    if (downloadNs < 0 && total > 0 && read == total) {
                        downloadNs = clock.nsecsElapsed();
                        packageBytes = total;
                        peakAtDownload = peakRssKib();
                    }
                });
            } else if (status.startsWith(QLatin1String("Error"))) {
                failure = status;
                app.exit(1);
            }
            return;
        }
        finishIfDone();
        static const QStringList failures = {QStringLiteral("Installer error"), QStringLiteral("Installer cancelled"),
                                             QStringLiteral("Error at download"), QStringLiteral("Uninstall aborted"),
                                             QStringLiteral("Download aborted")};
        if (installNs < 0 && failures.contains(status)) {
            failure = status;
            app.exit(1);
        }
    });
    watch.start(5);
    QTimer::singleShot(timeoutSeconds * 1000, &app, [&] {
        failure = QStringLiteral("no result after %1 s (status \"%2\")").arg(timeoutSeconds).arg(ui->progress_label->text());
        app.exit(1);
    });

    window.show();
    const int status = app.exec();
    watch.stop();
    if (status != 0 || installNs < 0)
        return fail(failure.isEmpty() ? QStringLiteral("the installation did not finish") : failure);
    if (downloadNs < 0)
        return fail(QStringLiteral("the download never reported its last byte"));

    std::printf("package_bytes=%lld\n", static_cast<long long>(packageBytes));
    std::printf("download_seconds=%.3f\n", double(downloadNs) / 1e9);
    std::printf("install_seconds=%.3f\n", double(installNs) / 1e9);
    std::printf("rss_at_ready_kib=%ld\n", rssAtReady);
    std::printf("peak_rss_after_download_kib=%ld\n", peakAtDownload);
    std::printf("peak_rss_kib=%ld\n", peakRssKib());
    return 0;
}
