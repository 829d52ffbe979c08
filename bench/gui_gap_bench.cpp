// The GUI thread's longest gap: the longest time its event loop ran none of the ticks of a
// 1 ms timer, during the two long things an installation does, without a window:
//   install    a whole installation of a signed release that lists its files (FILES small
//              files and a program) from the test HTTPS server, onto a folder stick that holds
//              an older installation of the same names: the set-aside and the clean-up run;
//   recovery   the start's recovery (resume()) of an installation interrupted while it
//              extracted, its journal naming FILES files set aside and FILES written.
// Prints key=value lines for each case: <case>_longest_gap_ms, <case>_where (the stage and
// the last report at either end of that gap), <case>_total_ms, and the gaps over 50 ms.
//
//   gui_gap_bench [--files N] [--size BYTES] [--case install|recovery|both]
//                 (defaults: 20000 files of 1024 bytes, both cases)

#include "installation.h"
#include "installtest.h"
#include "installjournal.h"
#include "previousinstallation.h"
#include "setaside.h"
#include "stick.h"
#include "releasedocuments.h"
#include "testarchive.h"
#include "testsigningkey.h"
#include "threadedserver.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

using Route = TestHttpsServer::Route;
using Stage = Installation::Stage;
using Report = Installation::Report;
using namespace testarchive;

const QString version = QStringLiteral("7.0");
const QString versionPath = QStringLiteral("/download/latest.json");
const QString packagePath = QStringLiteral("/download/duno/DUNO_7.0.zip");

void print(const QString &key, const QString &value)
{
    std::printf("%s=%s\n", qPrintable(key), qPrintable(value));
    std::fflush(stdout);
}

template<typename E>
QString nameOf(E value)
{
    return QString::fromLatin1(QMetaEnum::fromType<E>().valueToKey(int(value)));
}

// Runs the event loop, without sleeping in it, until done() or the timeout; false on timeout.
bool waitFor(const std::function<bool()> &done, int timeoutMs)
{
    if (done())
        return true;
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    check.start(5);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    return done();
}

// The ticks of a 1 ms timer on the GUI thread; at each, where the installation is.
class GapMeter
{
public:
    explicit GapMeter(std::function<QString()> where)
        : m_where(std::move(where))
    {
        m_ticker.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_ticker, &QTimer::timeout, [this] { tick(); });
    }
    void start()
    {
        m_clock.start();
        m_last = 0;
        m_lastWhere = m_where();
        m_ticker.start(1);
    }
    void stop()
    {
        tick();
        m_ticker.stop();
    }
    qint64 totalNs() const { return m_last; }
    qint64 longestNs() const { return m_longestNs; }
    QString longestWhere() const { return m_longestWhere; }
    QStringList over50ms() const { return m_over50ms; }

private:
    void tick()
    {
        const qint64 now = m_clock.nsecsElapsed();
        const QString where = m_where();
        const qint64 gap = now - m_last;
        const QString span = where == m_lastWhere ? where : m_lastWhere + QStringLiteral(" -> ") + where;
        if (gap > m_longestNs) {
            m_longestNs = gap;
            m_longestWhere = span;
        }
        if (gap > 50 * 1000 * 1000)
            m_over50ms.append(QStringLiteral("%1ms@%2").arg(double(gap) / 1e6, 0, 'f', 1).arg(span));
        m_last = now;
        m_lastWhere = where;
    }

    std::function<QString()> m_where;
    QTimer m_ticker;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    QString m_lastWhere;
    qint64 m_longestNs = 0;
    QString m_longestWhere;
    QStringList m_over50ms;
};

void printGaps(const QString &name, const GapMeter &meter)
{
    print(name + QStringLiteral("_longest_gap_ms"), QString::number(double(meter.longestNs()) / 1e6, 'f', 1));
    print(name + QStringLiteral("_where"), meter.longestWhere());
    print(name + QStringLiteral("_total_ms"), QString::number(double(meter.totalNs()) / 1e6, 'f', 1));
    print(name + QStringLiteral("_gaps_over_50ms"), QString::number(meter.over50ms().size()));
    // The ten longest, longest first.
    QStringList longest = meter.over50ms();
    std::sort(longest.begin(), longest.end(), [](const QString &a, const QString &b) {
        return a.section(QLatin1String("ms@"), 0, 0).toDouble() > b.section(QLatin1String("ms@"), 0, 0).toDouble();
    });
    print(name + QStringLiteral("_longest_gaps"), longest.mid(0, 10).join(QStringLiteral("; ")));
}

// The release: a program and count small files in folders of a thousand; old: the same
// names with other bytes, as an older installation has them.
QList<Entry> releaseEntries(int count, int size, bool old)
{
    const QByteArray seed = old ? QByteArrayLiteral("old") : QByteArrayLiteral("new");
    QList<Entry> entries;
    entries.append(file("Autorun.inf", "[autorun]\r\nopen=Windows\\TavoStudio.exe\r\n" + seed));
    entries.append(file("Windows/TavoStudio.exe", randomBytes(256 * 1024, old ? 1 : 2)));
    for (int i = 0; i < count; ++i) {
        const QByteArray name = "Windows/Lieder/" + QByteArray::number(i / 1000).rightJustified(2, '0') + "/lied-"
            + QByteArray::number(i).rightJustified(5, '0') + ".txt";
        entries.append(file(name, textBytes(size, seed + QByteArray::number(i))));
    }
    return entries;
}

struct Bench
{
    QTemporaryDir temp;
    ThreadedServer server;
    TestSigningKey key;
    QByteArray document;
    QByteArray manifest;
    QList<Entry> entries;
    QList<Entry> oldEntries;

    // The signed release that lists its files, on the server.
    bool publish(int count, int size, QString *error)
    {
#if !defined(TAVO_TEST_PYTHON) || !defined(TAVO_TEST_HOST_DIR)
        Q_UNUSED(count);
        Q_UNUSED(size);
        *error = QStringLiteral("built without a Python to run the publishing tool with");
        return false;
#else
        if (!temp.isValid() || !server.start()) {
            *error = QStringLiteral("no temporary folder or no server");
            return false;
        }
        useTemporaryFolder(temp.path());
        entries = releaseEntries(count, size, false);
        oldEntries = releaseEntries(count, size, true);
        const QString zip = temp.filePath(QStringLiteral("release.zip"));
        *error = writeZip(zip, entries);
        if (!error->isEmpty())
            return false;
        manifest = manifestByPublisher(QStringLiteral(TAVO_TEST_PYTHON), QStringLiteral(TAVO_TEST_HOST_DIR), zip,
                                       version, error);
        if (manifest.isEmpty())
            return false;
        QFile file(zip);
        if (!file.open(QIODevice::ReadOnly)) {
            *error = file.errorString();
            return false;
        }
        const QByteArray package = file.readAll();
        if (!key.generate(error))
            return false;
        document = signedVersionJsonV3(key, version, package, manifest, 1, error);
        if (!error->isEmpty())
            return false;
        Route packageRoute = Route::reply(200, package, "application/zip");
        packageRoute.ranges = true;
        server.setRoute(versionPath, Route::reply(200, document, "application/json"));
        server.setRoute(packagePath, packageRoute);
        server.setRoute(QStringLiteral("/download/") + manifestPathOf(version),
                        Route::reply(200, manifest, "application/json"));
        return true;
#endif
    }

    // A folder stick, the test server and its CA, the release's key; nothing else of the machine.
    InstallerSeams seams(const QString &drive)
    {
        InstallerSeams seams = isolatedSeams();
        seams.volumes = [drive] { return QList<Volume>{folderVolume(drive, QStringLiteral("TAVO BENCH"))}; };
        seams.volumeIdentity = [](const QString &) { return QStringLiteral("the bench stick"); };
        useServer(&seams, server);
        seams.packagePublicKeys = {key.publicKey()};
        seams.settingsFile = temp.filePath(QStringLiteral("installer.ini"));
        return seams;
    }
};

// The installation, what it last said, and where it is, for the meter.
struct Watched
{
    std::unique_ptr<Installation> installation;
    QList<Report> reports;

    explicit Watched(const InstallerSeams &seams)
        : installation(std::make_unique<Installation>(seams))
    {
        QObject::connect(installation.get(), &Installation::statusChanged,
                         [this](const Installation::Status &status) { reports.append(status.report); });
    }
    Report last() const { return reports.isEmpty() ? Report::ReadyToInstall : reports.last(); }
    QString where() const
    {
        return nameOf(installation->stage()) + QLatin1Char('/')
            + (reports.isEmpty() ? QStringLiteral("-") : nameOf(reports.last()));
    }
};

bool benchInstall(Bench &bench)
{
    const QString drive = bench.temp.filePath(QStringLiteral("install-stick"));
    const QList<Entry> old =
        bench.oldEntries + QList<Entry>{file("Windows/old.dll", "old"), file("My Songs/a.tav", "user song")};
    if (!QDir().mkpath(drive) || !makeFiles(drive, expectedTree(old))) {
        std::fprintf(stderr, "cannot write the older installation\n");
        return false;
    }
    Watched watched(bench.seams(drive));
    Installation &installation = *watched.installation;
    if (!installation.findStick()) {
        std::fprintf(stderr, "no stick found\n");
        return false;
    }
    installation.resume();
    if (!waitFor([&] { return watched.last() == Report::ReadyToInstall && !watched.reports.isEmpty(); }, 60000)) {
        std::fprintf(stderr, "not ready to install: %s\n", qPrintable(watched.where()));
        return false;
    }
    GapMeter meter([&] { return watched.where(); });
    meter.start();
    installation.install();
    const bool ended = waitFor([&] { return !installation.isRunning(); }, 30 * 60 * 1000);
    meter.stop();
    if (!ended || installation.stage() != Stage::Installed || watched.last() != Report::Installed) {
        std::fprintf(stderr, "the installation did not end installed: %s\n", qPrintable(watched.where()));
        return false;
    }
    if (InstallJournal::exists(drive) || QFileInfo::exists(drive + QLatin1Char('/') + InstallJournal::holdingName())) {
        std::fprintf(stderr, "the installation left its journal or the old installation\n");
        return false;
    }
    printGaps(QStringLiteral("install"), meter);
    QDir(drive).removeRecursively();
    return true;
}

bool benchRecovery(Bench &bench)
{
    const QString drive = bench.temp.filePath(QStringLiteral("recovery-stick"));
    const Tree old = expectedTree(bench.oldEntries + QList<Entry>{file("My Songs/a.tav", "user song")});
    if (!QDir().mkpath(drive) || !makeFiles(drive, old)) {
        std::fprintf(stderr, "cannot write the older installation\n");
        return false;
    }
    // As an installation leaves the stick when killed while it extracts: the old items set
    // aside by the set-aside itself, the package's files written, the journal saying so.
    QStringList paths;
    for (const Entry &entry : std::as_const(bench.entries))
        paths.append(QString::fromUtf8(entry.name));
    PreviousInstallation previous(drive, PreviousInstallation::caseRuleOf(drive));
    InstallJournal journal = previous.plan(paths, previous.itemsToSetAside(paths));
    journal.release = QJsonDocument::fromJson(bench.document).object().value(QLatin1String("duno6")).toObject();
    journal.manifest = bench.manifest;
    SetAside setAside(Stick(drive, StickSeams::systemVolumeIdentity(drive), StickSeams::systemVolumeIdentity), journal);
    QEventLoop loop;
    QObject::connect(&setAside, &Job::finished, &loop, &QEventLoop::quit);
    setAside.start();
    loop.exec();
    if (!setAside.result().done()) {
        std::fprintf(stderr, "the set-aside failed: %s\n", qPrintable(setAside.result().detail));
        return false;
    }
    QString error;
    std::optional<InstallJournal> aside = InstallJournal::read(drive, &error);
    if (!aside || aside->state != InstallJournal::State::Extracting) {
        std::fprintf(stderr, "no journal of the set-aside: %s\n", qPrintable(error));
        return false;
    }
    // The plan names them already.
    for (const Entry &entry : std::as_const(bench.entries)) {
        if (!writeFile(drive + QLatin1Char('/') + QString::fromUtf8(entry.name), entry.data)) {
            std::fprintf(stderr, "cannot write %s\n", entry.name.constData());
            return false;
        }
    }
    if (!aside->write(drive, &error)) {
        std::fprintf(stderr, "cannot write the journal: %s\n", qPrintable(error));
        return false;
    }
    print(QStringLiteral("recovery_journal_moved"), QString::number(aside->moved.size()));
    print(QStringLiteral("recovery_journal_written"), QString::number(aside->written.size()));

    Watched watched(bench.seams(drive));
    Installation &installation = *watched.installation;
    if (!installation.findStick()) {
        std::fprintf(stderr, "no stick found\n");
        return false;
    }
    GapMeter meter([&] { return watched.where(); });
    QElapsedTimer undo;
    meter.start();
    undo.start();
    installation.resume();
    // The recovery is over once the version is asked for; the meter runs until it is answered.
    const bool recovered = waitFor([&] { return watched.reports.contains(Report::CheckingVersion); }, 30 * 60 * 1000);
    print(QStringLiteral("recovery_undo_ms"), QString::number(double(undo.nsecsElapsed()) / 1e6, 'f', 1));
    const bool ready = recovered && waitFor([&] { return watched.last() == Report::ReadyToInstall; }, 60000);
    meter.stop();
    if (!ready || !watched.reports.startsWith(Report::Restoring)) {
        std::fprintf(stderr, "the recovery did not end ready to install: %s\n", qPrintable(watched.where()));
        return false;
    }
    if (const QString difference = treeDifference(tree(drive), old); InstallJournal::exists(drive) || !difference.isEmpty()) {
        std::fprintf(stderr, "the recovery did not put the older installation back: %s\n", qPrintable(difference.left(2000)));
        return false;
    }
    printGaps(QStringLiteral("recovery"), meter);
    QDir(drive).removeRecursively();
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    int files = 20000;
    int size = 1024;
    QString which = QStringLiteral("both");
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        if (args.at(i) == QLatin1String("--files"))
            files = args.at(i + 1).toInt();
        else if (args.at(i) == QLatin1String("--size"))
            size = args.at(i + 1).toInt();
        else if (args.at(i) == QLatin1String("--case"))
            which = args.at(i + 1);
    }
    if (files <= 0 || size <= 0 || (args.size() - 1) % 2 != 0
        || !QStringList{QStringLiteral("install"), QStringLiteral("recovery"), QStringLiteral("both")}.contains(which)) {
        std::fprintf(stderr, "usage: gui_gap_bench [--files N] [--size BYTES] [--case install|recovery|both]\n");
        return 2;
    }
    runTemporaryFolder();
    Bench bench;
    QString error;
    if (!bench.publish(files, size, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    print(QStringLiteral("files"), QString::number(bench.entries.size()));
    print(QStringLiteral("file_size"), QString::number(size));
    if (which != QLatin1String("recovery") && !benchInstall(bench))
        return 1;
    if (which != QLatin1String("install") && !benchRecovery(bench))
        return 1;
    return 0;
}
