// One whole installation through the real window, without a display: the drive is a
// folder, the download host the local nginx. Clicks Install as soon as the window reports
// "Ready to install." and times, from that click, the download (until the progress says the
// last byte of what is fetched, the whole package or its ranges, is in; where it never
// says so, until the package starts to be opened) and the whole installation (until the
// button reads "Start TAVO Studio"). Records, from the click to
// the end, the gaps between the ticks of a 10 ms timer on the GUI thread: the longest
// gaps that hold one of the window's deliberate sleeps (the removal's 40 ms pauses, the
// Cancel preamble's 100 ms) are named apart from the longest other gap. Prints
// key=value lines.
//
//   install_bench [--no-read-back] [--writers N] [--device-stats FILE] HOST:PORT CA_PEM
//                 DRIVE_FOLDER [TIMEOUT_SECONDS [PACKAGE_PUBLIC_KEY]]
//
// With the key (base64, as TAVO_PACKAGE_PUBLIC_KEY) the window checks the signature, size
// and hash of the release as a release build does. --no-read-back leaves out the reading
// back of the written files, to measure what it costs; --writers N how many files the
// extraction writes at once (1 unless given). Every 50 ms from the click it notes
// the progress bar and the bytes that moved: the package's, and with --device-stats the
// drive's (the faulty stick's statistics file, bytes_written and bytes_read), and reports
// the longest time the bar stood still while bytes were still moving. package_bytes=0
// says nothing was fetched (the stick held the release).

#include "rangefetch.h"
#include "windowtest.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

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

// Ticks of a 10 ms timer on the GUI thread, and the moments the window is about to sleep
// on purpose.
class GapRecorder : public QObject
{
public:
    explicit GapRecorder(const WindowView *ui)
        : ui(ui)
    {
        ticker.setTimerType(Qt::PreciseTimer);
        QObject::connect(&ticker, &QTimer::timeout, this, [this] {
            ticks.push_back(clock.nsecsElapsed());
            stages.push_back(this->ui->progress_label->text());
        });
        // The removal sets the bar to 0 right before each 40 ms pause.
        QObject::connect(ui->progressBar, &QProgressBar::valueChanged, this, [this](int value) {
            if (value == 0 && this->ui->progress_label->text().startsWith(QLatin1String("Uninstalling")))
                removalPauses.push_back(clock.nsecsElapsed());
        });
        // The Cancel preamble disables the button reading "Cancelling..." before its 100 ms sleep.
        ui->pushButton->installEventFilter(this);
    }
    void start()
    {
        clock.start();
        ticks.push_back(0);
        stages.push_back(ui->progress_label->text());
        ticker.start(10);
    }
    void stop()
    {
        ticker.stop();
        ticks.push_back(clock.nsecsElapsed());
        stages.push_back(ui->progress_label->text());
    }

    // Gaps between ticks, the longest and the number of them, by what they hold.
    struct Gaps {
        qint64 removalPauseNs = 0;
        int removalPauses = 0;
        qint64 cancelPreambleNs = 0;
        int cancelPreambles = 0;
        qint64 otherNs = 0;
        int otherOver50ms = 0;
        QString otherStage; // what the window showed at either end of the longest other gap
        QStringList over50ms; // every other gap over 50 ms: its length and stage
    };
    Gaps classify() const
    {
        Gaps g;
        const auto holds = [](const std::vector<qint64> &marks, qint64 from, qint64 to) {
            return int(std::count_if(marks.begin(), marks.end(), [&](qint64 m) { return m >= from && m < to; }));
        };
        for (size_t i = 1; i < ticks.size(); ++i) {
            const qint64 from = ticks[i - 1];
            const qint64 gap = ticks[i] - from;
            // A gap holding a deliberate sleep counts apart; what it lasts beyond the
            // sleep is the window's own work and counts with the others.
            qint64 work = gap;
            if (const int n = holds(removalPauses, from, ticks[i])) {
                g.removalPauseNs = std::max(g.removalPauseNs, gap);
                ++g.removalPauses;
                work = gap - n * 40 * 1000 * 1000;
            } else if (const int m = holds(cancelPauses, from, ticks[i])) {
                g.cancelPreambleNs = std::max(g.cancelPreambleNs, gap);
                ++g.cancelPreambles;
                work = gap - m * 100 * 1000 * 1000;
            }
            if (work > g.otherNs)
                g.otherStage = stages[i - 1] + QStringLiteral(" -> ") + stages[i];
            g.otherNs = std::max(g.otherNs, work);
            if (work > 50 * 1000 * 1000) {
                ++g.otherOver50ms;
                g.over50ms.append(QStringLiteral("%1 ms at %2").arg(double(work) / 1e6, 0, 'f', 1).arg(stages[i]));
            }
        }
        return g;
    }

    std::vector<qint64> ticks;
    QStringList stages; // progress_label at each tick
    std::vector<qint64> removalPauses;
    std::vector<qint64> cancelPauses;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == ui->pushButton && event->type() == QEvent::EnabledChange && !ui->pushButton->isEnabled()
            && ui->pushButton->text() == QLatin1String("Cancelling..."))
            cancelPauses.push_back(clock.nsecsElapsed());
        return false;
    }

private:
    const WindowView *ui;
    QTimer ticker;
    QElapsedTimer clock;
};

// Every 50 ms: the bar, the stage shown, the package bytes in and the drive's bytes moved.
class StallRecorder : public QObject
{
public:
    StallRecorder(const WindowView *ui, QString deviceStats)
        : ui(ui)
        , deviceStats(std::move(deviceStats))
    {
        sampler.setTimerType(Qt::PreciseTimer);
        QObject::connect(&sampler, &QTimer::timeout, this, [this] { sample(); });
    }
    void start()
    {
        clock.start();
        sample();
        sampler.start(50);
    }
    void stop()
    {
        sampler.stop();
        sample();
    }
    void setDownloaded(qint64 bytes) { downloaded = bytes; }

    struct Stall {
        qint64 ns = 0;
        qint64 atNs = 0; // from the click to where the bar stood still
        int value = -1;
        QString stage;
    };
    // From the first sample at a value of the bar to the last at which bytes had moved since
    // the sample before, with the bar at that value throughout.
    Stall longest() const
    {
        Stall best;
        size_t first = 0;
        for (size_t i = 1; i < samples.size(); ++i) {
            if (samples[i].bar != samples[first].bar) {
                first = i;
                continue;
            }
            const bool moved = samples[i].downloaded != samples[i - 1].downloaded
                || samples[i].device != samples[i - 1].device;
            if (moved && samples[i].ns - samples[first].ns > best.ns) {
                best.ns = samples[i].ns - samples[first].ns;
                best.atNs = samples[first].ns;
                best.value = samples[first].bar;
                best.stage = samples[i].stage;
            }
        }
        return best;
    }
    size_t count() const { return samples.size(); }
    bool deviceSeen() const { return deviceRead; }

private:
    struct Sample {
        qint64 ns;
        int bar;
        QString stage;
        qint64 downloaded;
        qint64 device;
    };
    void sample()
    {
        samples.push_back({clock.nsecsElapsed(), ui->progressBar->value(), ui->progress_label->text(), downloaded,
                           deviceBytes()});
    }
    // What the drive wrote and read so far; -1 unknown.
    qint64 deviceBytes()
    {
        if (deviceStats.isEmpty())
            return -1;
        QFile file(deviceStats);
        if (!file.open(QIODevice::ReadOnly))
            return samples.empty() ? -1 : samples.back().device;
        qint64 total = 0;
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (line.startsWith("bytes_written=") || line.startsWith("bytes_read="))
                total += line.mid(line.indexOf('=') + 1).toLongLong();
        }
        deviceRead = true;
        return total;
    }

    const WindowView *ui;
    const QString deviceStats;
    QTimer sampler;
    QElapsedTimer clock;
    qint64 downloaded = 0;
    bool deviceRead = false;
    std::vector<Sample> samples;
};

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
    QStringList args = app.arguments();
    bool readBack = true;
    QString deviceStats;
    int writers = InstallerSeams().writers;
    for (qsizetype i = 1; i < args.size();) {
        if (args.at(i) == QLatin1String("--no-read-back")) {
            readBack = false;
            args.removeAt(i);
        } else if (args.at(i) == QLatin1String("--writers") && i + 1 < args.size()) {
            bool ok = false;
            writers = args.at(i + 1).toInt(&ok);
            if (!ok || writers < 1)
                return fail(QStringLiteral("--writers takes a number from 1 up, not %1").arg(args.at(i + 1)));
            args.remove(i, 2);
        } else if (args.at(i) == QLatin1String("--device-stats") && i + 1 < args.size()) {
            deviceStats = args.at(i + 1);
            args.remove(i, 2);
        } else {
            ++i;
        }
    }
    if (args.size() < 4 || args.size() > 6)
        return fail(QStringLiteral("usage: install_bench [--no-read-back] [--writers N] [--device-stats FILE] "
                                   "HOST:PORT CA_PEM DRIVE_FOLDER [TIMEOUT_SECONDS [PACKAGE_PUBLIC_KEY]]"));
    const QList<QSslCertificate> ca = QSslCertificate::fromPath(args.at(2), QSsl::Pem);
    if (ca.isEmpty())
        return fail(QStringLiteral("no certificate in %1").arg(args.at(2)));
    const int timeoutSeconds = args.size() >= 5 ? args.at(4).toInt() : 600;

    InstallerSeams seams = isolatedSeams();
    const QString drive = args.at(3);
    seams.volumes = [drive] { return QList<Volume>{folderVolume(drive, QStringLiteral("TAVO BENCH"))}; };
    seams.downloadHost = args.at(1);
    seams.caCertificates = ca;
    seams.readBack = readBack;
    seams.writers = writers;
    // The highest release seen is kept beside the drive, not in the user's settings.
    QTemporaryDir settings;
    if (!settings.isValid())
        return fail(QStringLiteral("no folder for the settings"));
    seams.settingsFile = settings.filePath(QStringLiteral("installer.ini"));
    if (args.size() == 6) {
        seams.packagePublicKeys = {QByteArray::fromBase64(args.at(5).toLatin1())};
        if (seams.packagePublicKeys.first().size() != 32)
            return fail(QStringLiteral("%1 is not the base64 of a 32-byte key").arg(args.at(5)));
    }

    MainWindow window(seams);
    const WindowView view = windowView(window);
    const WindowView *ui = &view;
    QElapsedTimer clock;
    qint64 downloadNs = -1;
    bool installedWithoutPackage = false;
    qint64 installNs = -1;
    qint64 packageBytes = -1;
    long rssAtReady = -1;
    long peakAtDownload = -1;
    QString failure;
    bool clicked = false;
    GapRecorder gaps(ui);
    StallRecorder stalls(ui, deviceStats);
    // A fetch is made per run: its progress comes through the installation's. Its last byte
    // ends the download, whether the package is opened after it or written while it comes.
    qint64 lastByteNs = -1;
    qint64 fetchedBytes = -1;
    // Its first: what comes before (the list, the plan, the directory, the set-aside) is no
    // part of the line's throughput.
    qint64 firstByteNs = -1;
    if (auto *installation = window.findChild<Installation *>())
        QObject::connect(installation, &Installation::downloadProgress, &stalls,
                         [&](qint64 read, qint64 total) {
                             stalls.setDownloaded(read);
                             if (clicked && firstByteNs < 0 && read > 0)
                                 firstByteNs = clock.nsecsElapsed();
                             if (clicked && lastByteNs < 0 && total > 1 && read >= total) {
                                 lastByteNs = clock.nsecsElapsed();
                                 fetchedBytes = total;
                             }
                         });

    const auto finishIfDone = [&] {
        if (installNs < 0 && ui->pushButton->text() == QLatin1String("Start TAVO Studio")) {
            installNs = clock.nsecsElapsed();
            app.exit(0);
        }
    };
    // The download ends where the package starts to be opened, the installation where the
    // button offers the program: both seen the moment the stage moves.
    QObject::connect(&window, &MainWindow::stageChanged, &app, [&](MainWindow::Stage stage) {
        if (stage == MainWindow::Stage::Installed && downloadNs < 0)
            installedWithoutPackage = true;
        if (stage == MainWindow::Stage::Opening && downloadNs < 0) {
            downloadNs = clock.nsecsElapsed();
            // The job that fetched it is still there until the event loop runs again.
            if (const auto *download = window.findChild<PackageDownload *>())
                packageBytes = QFileInfo(download->fileName()).size();
            else if (const auto *fetch = window.findChild<RangeFetch *>())
                packageBytes = QFileInfo(fetch->fileName()).size();
            peakAtDownload = peakRssKib();
        }
        finishIfDone();
    });

    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &app, [&] {
        const QString status = ui->progress_label->text();
        if (!clicked) {
            if (status == QLatin1String("Ready to install.")) {
                rssAtReady = currentRssKib();
                clicked = true;
                clock.start();
                gaps.start();
                stalls.start();
                ui->pushButton->click();
                if (window.stage() != MainWindow::Stage::Downloading) {
                    failure = QStringLiteral("no download started on Install");
                    app.exit(1);
                    return;
                }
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
    gaps.stop();
    stalls.stop();
    if (status != 0 || installNs < 0)
        return fail(failure.isEmpty() ? QStringLiteral("the installation did not finish") : failure);
    if (lastByteNs >= 0) {
        downloadNs = lastByteNs;
        packageBytes = fetchedBytes;
    }
    // Installed straight from the download's stage: the stick held the release, and the
    // comparison with its list of files fetched nothing.
    if (downloadNs < 0 && !installedWithoutPackage)
        return fail(QStringLiteral("the download never reported its last byte"));
    if (downloadNs < 0) {
        downloadNs = 0;
        packageBytes = 0;
    }
    if (packageBytes < 0)
        return fail(QStringLiteral("no fetch job said what it fetched"));

    std::printf("package_bytes=%lld\n", static_cast<long long>(packageBytes));
    std::printf("download_seconds=%.3f\n", double(downloadNs) / 1e9);
    std::printf("download_first_byte_seconds=%.3f\n", double(std::max<qint64>(firstByteNs, 0)) / 1e9);
    std::printf("install_seconds=%.3f\n", double(installNs) / 1e9);
    std::printf("rss_at_ready_kib=%ld\n", rssAtReady);
    std::printf("peak_rss_after_download_kib=%ld\n", peakAtDownload);
    std::printf("peak_rss_kib=%ld\n", peakRssKib());

    const GapRecorder::Gaps g = gaps.classify();
    const auto ms = [](qint64 ns) { return double(ns) / 1e6; };
    std::printf("gui_ticks=%zu\n", gaps.ticks.size());
    std::printf("gui_gap_removal_pause_ms=%.1f\n", ms(g.removalPauseNs));
    std::printf("gui_gap_removal_pauses=%d\n", g.removalPauses);
    std::printf("gui_gap_cancel_preamble_ms=%.1f\n", ms(g.cancelPreambleNs));
    std::printf("gui_gap_cancel_preambles=%d\n", g.cancelPreambles);
    std::printf("gui_gap_other_max_ms=%.1f\n", ms(g.otherNs));
    std::printf("gui_gaps_other_over_50ms=%d\n", g.otherOver50ms);
    std::printf("gui_gaps_over_50ms_list=%s\n", qPrintable(g.over50ms.join(QStringLiteral("; ")).replace(QLatin1Char('\n'), QLatin1Char(' '))));
    std::printf("gui_gap_other_stage=%s\n", qPrintable(QString(g.otherStage).replace(QLatin1Char('\n'), QLatin1Char(' '))));

    const StallRecorder::Stall stall = stalls.longest();
    std::printf("read_back=%d\n", readBack ? 1 : 0);
    std::printf("writers=%d\n", writers);
    std::printf("bar_samples=%zu\n", stalls.count());
    std::printf("bar_device_bytes_seen=%d\n", stalls.deviceSeen() ? 1 : 0);
    std::printf("bar_stall_max_ms=%.0f\n", ms(stall.ns));
    std::printf("bar_stall_at_seconds=%.3f\n", double(stall.atNs) / 1e9);
    std::printf("bar_stall_value=%d\n", stall.value);
    std::printf("bar_stall_stage=%s\n", qPrintable(QString(stall.stage).replace(QLatin1Char('\n'), QLatin1Char(' '))));
    return 0;
}
