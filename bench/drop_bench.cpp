// The time a dropped connection costs a package download through the real window,
// without a display, against the test HTTPS server on its own thread. Three ways:
//   clean     no drop: the time every other way is measured against;
//   restart   the connection drops at 90% and the host gives no validator, so nothing can
//             be continued: "Error at download", and the user clicks Install again at once,
//             which downloads everything again (what every drop cost before resuming);
//   resume    the connection drops at 90%; the download goes on after the first pause
//             (1 s) with a range request.
// Times run from the Install click to the end of the download. Prints key=value lines.
//
//   drop_bench [SIZE_MIB [REPS]]     (defaults: 700 and 3)

#include "windowtest.h"

#include <QTimer>
#include "threadedserver.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

using Route = TestHttpsServer::Route;
const QString versionPath = QStringLiteral("/download/latest.json");
const QString packagePath = QStringLiteral("/download/duno/DUNO_1.0.zip");

enum class Way { Clean, Restart, Resume };

// Runs the event loop until done() or the timeout; false on timeout.
template<typename F>
bool waitFor(F done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Milliseconds from the click to the end of the download; -1 on failure.
qint64 downloadOnce(ThreadedServer &server, const QByteArray &body, Way way, const QString &folder)
{
    const qsizetype cut = body.size() / 10 * 9;
    switch (way) {
    case Way::Clean:
        server.setRoute(packagePath, Route::resumable(body, "\"b\""));
        break;
    case Way::Restart:
        // The drop; the whole package is served again for the second Install below.
        server.setRoute(packagePath, Route::drop(body, cut));
        break;
    case Way::Resume:
        server.setRoute(packagePath, Route::resumable(body, "\"b\"", {cut}));
        break;
    }
    QString host;
    QSslCertificate ca;
    server.call([&] {
        host = server.server->hostAndPort();
        ca = server.server->caCertificate();
    });
    InstallerSeams seams = isolatedSeams();
    seams.volumes = [folder] { return QList<Volume>{folderVolume(folder, QStringLiteral("TAVO BENCH"))}; };
    seams.downloadHost = host;
    seams.caCertificates = {ca};
    if (way == Way::Restart)
        seams.downloadRetryDelaysMs.clear(); // the installer as it was: a drop ends the download

    MainWindow window(seams);
    const WindowView view = windowView(window);
    const WindowView *ui = &view;
    window.show();
    if (!waitFor([ui] { return ui->progress_label->text() == QLatin1String("Ready to install."); }, 30000))
        return -1;
    const auto downloading = [ui] {
        return ui->progress_label->text() == QLatin1String("Downloading...");
    };
    QElapsedTimer clock;
    clock.start();
    ui->pushButton->click();
    if (!waitFor([&] { return !downloading(); }, 600000))
        return -1;
    if (way == Way::Restart) {
        if (ui->progress_label->text() != QLatin1String("Error at download"))
            return -1;
        server.setRoute(packagePath, Route::reply(200, body));
        ui->pushButton->click();
        if (!waitFor([&] { return !downloading(); }, 600000))
            return -1;
    }
    const qint64 elapsed = clock.elapsed();
    // The body is no package: the window ends with "Installer error" once the whole of it is in.
    // The download's job is gone with its result; its file stays where the window keeps it.
    QFile file(QStandardPaths::writableLocation(QStandardPaths::TempLocation) + QStringLiteral("/temp.zip"));
    if (file.size() != body.size())
        return -1;
    return elapsed;
}

qint64 median(std::vector<qint64> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const qsizetype mib = args.size() > 1 ? args.at(1).toLongLong() : 700;
    const int reps = args.size() > 2 ? args.at(2).toInt() : 3;
    if (mib <= 0 || reps <= 0) {
        std::fprintf(stderr, "usage: drop_bench [SIZE_MIB [REPS]]\n");
        return 2;
    }
    QTemporaryDir temp;
    useTemporaryFolder(temp.path());
    const QString folder = temp.path() + QStringLiteral("/stick");
    QDir().mkpath(folder);
    // Quiet: the window logs every piece it writes.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
        if (type != QtDebugMsg && !text.contains(QLatin1String("propagateSizeHints")))
            std::fprintf(stderr, "%s\n", qPrintable(text));
    });

    const QByteArray body = randomBytes(mib * 1024 * 1024, 1);
    ThreadedServer server;
    if (!server.start()) {
        std::fprintf(stderr, "the test server did not start\n");
        return 1;
    }
    server.setRoute(versionPath, Route::reply(200, versionJson(QStringLiteral("1.0"))));

    std::vector<qint64> clean, restart, resume;
    const std::pair<Way, std::vector<qint64> *> ways[] = {{Way::Clean, &clean}, {Way::Restart, &restart},
                                                          {Way::Resume, &resume}};
    for (int i = 0; i < reps; ++i) {
        // Each way goes first in turn: the first download of a round finds the page cache
        // and the previous temporary file in another state.
        for (int k = 0; k < 3; ++k) {
            const auto &[way, times] = ways[(i + k) % 3];
            const qint64 ms = downloadOnce(server, body, way, folder);
            if (ms < 0) {
                std::fprintf(stderr, "a download did not end as it should\n");
                return 1;
            }
            times->push_back(ms);
        }
    }
    const qint64 base = median(clean);
    std::printf("size_mib=%lld\nreps=%d\n", static_cast<long long>(mib), reps);
    std::printf("clean_ms=%lld\n", static_cast<long long>(base));
    std::printf("drop90_restart_ms=%lld\ndrop90_restart_lost_ms=%lld\n", static_cast<long long>(median(restart)),
                static_cast<long long>(median(restart) - base));
    std::printf("drop90_resume_ms=%lld\ndrop90_resume_lost_ms=%lld\n", static_cast<long long>(median(resume)),
                static_cast<long long>(median(resume) - base));
    return 0;
}
