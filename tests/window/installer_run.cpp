// The installer's window driven as a program of its own, so that a test can end it the
// hard way and start it again: it finds DRIVE_FOLDER as the stick, checks the version at
// HOST:PORT and, unless told to stop there, clicks Install.
//
//   installer_run HOST:PORT CA_PEM DRIVE_FOLDER PUBLIC_KEY [ready | install | kill-at:POINT]
//
// POINT: set-aside (the set-aside at half its own progress), extract-N (the extraction at N%
// of its own) or cleanup (the old installation being deleted once the new one is complete). The
// process then ends at once, as a kill or a power cut ends it. Exit status: 0 installed,
// 2 ready to install, 1 anything else; the last status text goes to stdout.
#include "ckjob.h"
#include "installation.h"
#include "processend.h"
#include "setaside.h"
#include "windowtest.h"

#include <QApplication>
#include <QSslCertificate>
#include <QTimer>

#include <atomic>
#include <cstdio>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <csignal>
#include <unistd.h>
#endif

namespace {

[[noreturn]] void endAtOnce()
{
    std::fflush(stdout);
#ifdef Q_OS_WIN
    TerminateProcess(GetCurrentProcess(), 9);
#else
    ::kill(::getpid(), SIGKILL);
#endif
    std::abort();
}

} // namespace

static int runInstaller(int argc, char *argv[]);

int main(int argc, char *argv[])
{
    // Ended as the installer ends: under wine a program whose kit workers ran may otherwise
    // stay in its exit.
    return endProcess(runInstaller(argc, argv));
}

static int runInstaller(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 5)
        return 1;
    const QString drive = args.at(3);
    const QString mode = args.value(5, QStringLiteral("install"));

    InstallerSeams seams = isolatedSeams();
    seams.volumes = [drive] { return QList<Volume>{folderVolume(drive, QStringLiteral("TAVO RUN"))}; };
    seams.downloadHost = args.at(1);
    seams.caCertificates = QSslCertificate::fromPath(args.at(2), QSsl::Pem);
    seams.packagePublicKeys = {QByteArray::fromBase64(args.at(4).toLatin1())};
    seams.settingsFile = drive + QStringLiteral("-settings.ini");
    seams.downloadRetryDelaysMs = {20, 40, 80};
    // Without the read-back, the bar's last tenth is the writing's.
    seams.readBack = !mode.endsWith(QLatin1String("-unread"));

    MainWindow window(seams);
    const WindowView ui = windowView(window);
    const auto finish = [&](int status) {
        std::printf("%s\n", qPrintable(ui.progress_label->text()));
        std::fflush(stdout);
        app.exit(status);
    };

    if (mode.startsWith(QLatin1String("kill-at:"))) {
        const QString point = mode.mid(8).remove(QLatin1String("-unread"));
        if (point == QLatin1String("cleanup") || point == QLatin1String("read-back")) {
            // The clean-up and the read-back show their texts while they run.
            const QString text = point == QLatin1String("cleanup")
                ? QStringLiteral("Removing the previous installation...")
                : QStringLiteral("Checking the stick...");
            auto *poll = new QTimer(&app);
            QObject::connect(poll, &QTimer::timeout, &app, [ui, text] {
                if (ui.progress_label->text() == text)
                    endAtOnce();
            });
            poll->start(1);
        } else {
            // The step's own share, not the bar's: where the download and the writing go at
            // once, the bar is the whole run's.
            const bool setAside = point == QLatin1String("set-aside");
            const int percent = setAside ? 50 : point.mid(8).toInt();
            auto *installation = window.findChild<Installation *>();
            if (!installation) {
                std::fprintf(stderr, "installer_run: the window has no installation\n");
                return 1;
            }
            // Each step's job is the run's child by the time its stage is entered.
            QObject::connect(installation, &Installation::stageChanged, &app, [installation, setAside, percent](Installation::Stage stage) {
                if (stage != (setAside ? Installation::Stage::Removing : Installation::Stage::Extracting))
                    return;
                Job *job = nullptr;
                if (setAside)
                    job = installation->findChild<SetAside *>();
                else
                    job = installation->findChild<CkJob *>();
                if (!job)
                    return;
                QObject::connect(job, &Job::progress, job, [percent](qint64 done, qint64 total) {
                    if (total > 0 && done * 100 >= percent * total && done < total)
                        endAtOnce();
                });
            });
        }
    }

    bool clicked = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &app, [&] {
        const QString status = ui.progress_label->text();
        if (window.stage() == MainWindow::Stage::Installed)
            return finish(0);
        if (!clicked && status == QLatin1String("Ready to install.")) {
            if (mode == QLatin1String("ready"))
                return finish(2);
            clicked = true;
            ui.pushButton->click();
            return;
        }
        if (window.stage() == MainWindow::Stage::Idle && status != QLatin1String("Ready to install.")
            && status != QLatin1String("Checking latest version...")
            && !status.startsWith(QLatin1String("Restoring")) && (clicked || status.contains(QLatin1String("rror"))))
            return finish(1);
    });
    watch.start(5);
    QTimer::singleShot(120000, &app, [&] { finish(1); });
    window.show();
    return app.exec();
}
