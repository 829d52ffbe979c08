// The installation without a window: the stages it goes through, the one report it ends
// each stage with, and what the stick holds then, against a local HTTPS server and a
// folder standing in for the stick.
#include "ckzip_testing.h"
#include "installation.h"
#include "installjournal.h"
#include "installtest.h"
#include "manifestfetch.h"
#include "packagedownload.h"
#include "rangefetch.h"
#include "releasedocuments.h"
#include "releaserecord.h"
#include "testarchive.h"
#include "testsigningkey.h"

#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QHash>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>
#include <QtEndian>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

using Route = TestHttpsServer::Route;
using namespace testarchive;
using Stage = Installation::Stage;
using Report = Installation::Report;
using EntriesEdit = std::function<void(QJsonArray &)>;
Q_DECLARE_METATYPE(EntriesEdit)

namespace {
const QString versionPath = QStringLiteral("/download/latest.json");
const QString packagePath = QStringLiteral("/download/duno/DUNO_6.1.zip");
const QString laterPackagePath = QStringLiteral("/download/duno/DUNO_6.2.zip");

QList<Entry> releaseEntries()
{
    return {
        file("Autorun.inf", "[autorun]\r\nopen=Windows\\TavoStudio.exe\r\n"),
        file("Windows/TavoStudio.exe", randomBytes(200 * 1024, 1)),
        file("Windows/platforms/qwindows.dll", QByteArray(64 * 1024, 'p')),
        file("Windows/Lieder/a.txt", "la la la"),
        file("OSX/TavoLive.app/Contents/Info.plist", "<plist/>"),
    };
}

// A file of the stick the kit's hook damages once every written file is flushed, as a stick
// that wraps late writes onto earlier blocks does; empty: none.
QString damagedOnceFlushed;

void damageOnceFlushed(CkZipTesting::Point point)
{
    if (point != CkZipTesting::Point::Flushed || damagedOnceFlushed.isEmpty())
        return;
    QFile file(damagedOnceFlushed);
    if (file.open(QIODevice::ReadWrite)) {
        const QByteArray first = file.read(1);
        file.seek(0);
        file.write(QByteArray(1, char((first.isEmpty() ? 0 : first.at(0)) ^ 0x01)));
    }
}

// Where the kit's hook puts a folder once the extraction returned, so that the release record
// cannot be written there; empty: nowhere.
QString folderOnceExtracted;

void blockOnceExtracted(CkZipTesting::Point point)
{
    if (point == CkZipTesting::Point::WorkDone && !folderOnceExtracted.isEmpty())
        QDir().mkdir(folderOnceExtracted);
}

// How much of the package's temporary file there was when the kit first wrote a chunk to
// the stick; -1: nothing written yet.
std::atomic<qint64> packageAtFirstWrite{-1};

void notePackageAtFirstWrite(CkZipTesting::Point point)
{
    if (point != CkZipTesting::Point::Chunk || packageAtFirstWrite.load() >= 0)
        return;
    packageAtFirstWrite.store(QFileInfo(PackageDownload::packagePath()).size());
}

// An update's ranges: whether the last bytes of its last range were in the file as the
// stick's first file was written (1) or not yet (0); -1: nothing written yet.
std::atomic<int> lastRangeAtFirstWrite{-1};
QString rangesFile;
qint64 lastRangeEnd = 0;
QByteArray lastRangeTail; // the package's bytes that end there

void noteLastRangeAtFirstWrite(CkZipTesting::Point point)
{
    if (point != CkZipTesting::Point::Chunk || lastRangeAtFirstWrite.load() >= 0)
        return;
    QFile file(rangesFile);
    const bool there = file.open(QIODevice::ReadOnly) && file.seek(lastRangeEnd - lastRangeTail.size())
        && file.read(lastRangeTail.size()) == lastRangeTail;
    lastRangeAtFirstWrite.store(there ? 1 : 0);
}

// The release after releaseEntries(): its program changed and a file added.
QList<Entry> laterReleaseEntries()
{
    QList<Entry> entries = releaseEntries();
    for (Entry &entry : entries) {
        if (entry.name == "Windows/TavoStudio.exe")
            entry.data = randomBytes(200 * 1024, 2);
    }
    entries.append(file("Windows/Lieder/b.txt", "la la la la"));
    return entries;
}

const Tree previousInstallation = {
    {"Autorun.inf", "old"},
    {"Windows/TavoStudio.exe", "old program"},
    {"Windows/old.dll", "old"},
    {"My Songs/a.tav", "user song"},
};
} // namespace

class tst_InstallationStages : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void stagesOfAWholeInstallation_data();
    void stagesOfAWholeInstallation();
    void eachEndIsOneReport_data();
    void eachEndIsOneReport();
    void stopEndsTheStageAndStartsNothing();
    void untrustedJournalIsNotActedOn();
    void releaseListedAndCompared_data();
    void releaseListedAndCompared();
    void unfinishedJournalGetsNoRecord();
    void updateWritesOnlyWhatDiffers_data();
    void updateWritesOnlyWhatDiffers();
    void updateEndsWithOldOrNew_data();
    void updateEndsWithOldOrNew();
    void listOtherThanThePackageIsRefused_data();
    void listOtherThanThePackageIsRefused();
    void releaseTooLargeForAJournalIsRefused();
    void releaseInAnotherCaseRenamed_data();
    void releaseInAnotherCaseRenamed();
    void recordNotWrittenIsNotInstalled_data();
    void recordNotWrittenIsNotInstalled();
    void startDeletesInstallerTemporaries();
    void versionAnsweredDuringARunIsNotInstalled_data();
    void versionAnsweredDuringARunIsNotInstalled();
    void packageWrittenAsItArrives_data();
    void packageWrittenAsItArrives();

private:
    // The package of the release, its list of files from the publishing tool (changed by
    // editEntries before it is signed), and the signed document naming both, on the server.
    bool serveListedRelease(QString *error, const std::function<void(QJsonArray &)> &editEntries = {});
    // What serveListedRelease serves, for any version and entries, signed by key.
    struct ListedRelease
    {
        QByteArray package;
        QByteArray manifest;
        QByteArray document;
    };
    bool listRelease(const TestSigningKey &key, const QString &version, const QList<Entry> &entries, qint64 serial,
                     ListedRelease *release, QString *error,
                     const std::function<void(QJsonArray &)> &editEntries = {});
    // The stick holding the release with one change, each file dated long ago.
    void prepareUpdate(const QString &change);
    QString barText() const;
    QList<QByteArray> packageRanges() const;
    QByteArray listedPackage; // the bytes serveListedRelease signed
    QList<QByteArray> keys;
    // An installation of the folder's stick, resumed as the window does when it shows.
    void start();
    Report lastReport() const { return reports.isEmpty() ? Report::ReadyToInstall : reports.last().report; }
    bool waitForReport(Report report, int timeoutMs = 30000);

    std::unique_ptr<QTemporaryDir> temp;
    std::function<DriveSpace(const QString &)> driveSpace; // the stick's, where set
    std::optional<QList<int>> retryDelaysMs;               // the download's, where set
    QString drive;
    QString identity;
    std::unique_ptr<ThreadedServer> server;
    std::unique_ptr<Installation> installation;
    QList<Installation::Status> reports;
    QList<Stage> stages;
    QList<int> bar; // the installation's progress, each value it showed
    QStringList offered; // each version the installation was offered, in turn
};

void tst_InstallationStages::initTestCase()
{
    runTemporaryFolder();
}

void tst_InstallationStages::init()
{
    temp = std::make_unique<QTemporaryDir>(runTemporaryFolder() + QStringLiteral("/tst_installationstages-XXXXXX"));
    QVERIFY(temp->isValid());
    useTemporaryFolder(temp->path());
    drive = temp->path() + QStringLiteral("/stick");
    QVERIFY(QDir().mkpath(drive));
    identity = QStringLiteral("the stick");
    server = std::make_unique<ThreadedServer>();
    QVERIFY(server->start());
    server->setRoute(versionPath, Route::reply(200, versionJson(QStringLiteral("6.1")), "application/json"));
    server->setRoute(packagePath, Route::reply(200, zipBytes(releaseEntries()), "application/zip"));
    reports.clear();
    stages.clear();
    bar.clear();
    offered.clear();
    keys.clear();
    driveSpace = nullptr;
    retryDelaysMs.reset();
    packageAtFirstWrite.store(-1);
    lastRangeAtFirstWrite.store(-1);
}

void tst_InstallationStages::cleanup()
{
    installation.reset();
    CkZipTesting::setHook(nullptr);
    damagedOnceFlushed.clear();
    folderOnceExtracted.clear();
    server.reset();
    temp.reset();
    useTemporaryFolder(runTemporaryFolder());
}

void tst_InstallationStages::start()
{
    InstallerSeams seams = isolatedSeams();
    const QString folder = drive;
    seams.volumes = [folder] { return QList<Volume>{folderVolume(folder, QStringLiteral("TAVO STICK"))}; };
    seams.volumeIdentity = [this](const QString &) { return identity; };
    seams.settingsFile = temp->filePath(QStringLiteral("installer.ini"));
    useServer(&seams, *server);
    seams.packagePublicKeys = keys;
    if (driveSpace)
        seams.driveSpace = driveSpace;
    if (retryDelaysMs)
        seams.downloadRetryDelaysMs = *retryDelaysMs;
    installation = std::make_unique<Installation>(seams);
    connect(installation.get(), &Installation::statusChanged, this,
            [this](const Installation::Status &status) { reports.append(status); });
    connect(installation.get(), &Installation::stageChanged, this, [this](Stage stage) { stages.append(stage); });
    connect(installation.get(), &Installation::progressChanged, this, [this] { bar.append(installation->progress()); });
    connect(installation.get(), &Installation::versionOffered, this,
            [this](const QString &version) { offered.append(version); });
    QVERIFY(installation->findStick());
    QCOMPARE(installation->installRoot(), drive);
    installation->resume();
    QVERIFY(waitForReport(Report::ReadyToInstall));
}

QString tst_InstallationStages::barText() const
{
    QStringList values;
    for (int value : bar)
        values.append(QString::number(value));
    return QStringLiteral("the bar: ") + values.join(QLatin1Char(' '));
}

bool tst_InstallationStages::waitForReport(Report report, int timeoutMs)
{
    return QTest::qWaitFor([&] { return !reports.isEmpty() && reports.last().report == report; }, timeoutMs);
}

void tst_InstallationStages::stagesOfAWholeInstallation_data()
{
    QTest::addColumn<bool>("previous");
    QTest::newRow("empty stick") << false;
    QTest::newRow("over a previous installation") << true;
}

void tst_InstallationStages::stagesOfAWholeInstallation()
{
    QFETCH(bool, previous);
    if (previous)
        QVERIFY(makeFiles(drive, previousInstallation));
    start();
    reports.clear();
    installation->install();
    QVERIFY(QTest::qWaitFor([&] { return installation->stage() == Stage::Installed; }, 30000));

    QCOMPARE(stages, (QList<Stage>{Stage::Downloading, Stage::Opening, Stage::Removing, Stage::Extracting,
                                   Stage::Installed}));
    QList<Report> said;
    for (const Installation::Status &status : std::as_const(reports))
        if (status.report != Report::UninstallingWindows && status.report != Report::UninstallingMac
            && status.report != Report::CheckingStick
            && status.report != Report::RemovingPrevious)
            said.append(status.report);
    QCOMPARE(said, (QList<Report>{Report::Downloading, Report::DownloadReady, Report::Installing, Report::Installed}));
    QCOMPARE(reports.last().root, drive);
    QCOMPARE(installation->progress(), 100);
    Tree expected = expectedTree(releaseEntries());
    if (previous) {
        expected.insert(QStringLiteral("My Songs/"), QByteArray());
        expected.insert(QStringLiteral("My Songs/a.tav"), "user song");
    }
    COMPARE_TREES(tree(drive), expected);
}

void tst_InstallationStages::eachEndIsOneReport_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<Report>("report");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("previousKept");

    QTest::newRow("no package on the host") << "404" << Report::DownloadFailed << QString() << false;
    QTest::newRow("a package that is no archive") << "not a zip" << Report::InstallerError << QString() << false;
    QTest::newRow("a file where the package needs a folder")
        << "in the way" << Report::InTheWay << QStringLiteral("Windows/Lieder") << false;
    QTest::newRow("another volume at the root once downloaded")
        << "another volume" << Report::WentAway << QString() << false;
    QTest::newRow("cancelled while it downloads") << "cancel download" << Report::DownloadAborted << QString() << false;
    QTest::newRow("cancelled while it extracts") << "cancel extraction" << Report::Cancelled << QString() << true;
}

// Every way a stage ends says so once, with what the view needs, and leaves the
// previous installation and the user's files as they were.
void tst_InstallationStages::eachEndIsOneReport()
{
    QFETCH(QString, fault);
    QFETCH(Report, report);
    QFETCH(QString, path);
    QFETCH(bool, previousKept);

    QVERIFY(makeFiles(drive, previousInstallation));
    if (fault == QLatin1String("in the way"))
        QVERIFY(writeFile(drive + QStringLiteral("/Windows/Lieder"), "a file"));
    const Tree before = tree(drive);
    if (fault == QLatin1String("404"))
        server->setRoute(packagePath, Route::reply(404, "not here", "text/plain"));
    else if (fault == QLatin1String("not a zip"))
        server->setRoute(packagePath, Route::reply(200, randomBytes(4096, 7), "application/zip"));
    else if (fault == QLatin1String("cancel download"))
        server->setRoute(packagePath, Route::slow(zipBytes(releaseEntries()), 1024, 20));
    else if (fault == QLatin1String("cancel extraction"))
        server->setRoute(packagePath,
                         Route::reply(200,
                                      zipBytes({file("Windows/TavoStudio.exe", "program"),
                                                zeros("Windows/big1.dat", 256 << 20)}),
                                      "application/zip"));
    start();
    connect(installation.get(), &Installation::stageChanged, this, [&](Stage stage) {
        if (stage == Stage::Opening && fault == QLatin1String("another volume"))
            identity = QStringLiteral("another stick");
        // The download starts once its stage is entered; the extraction before.
        if (stage == Stage::Downloading && fault == QLatin1String("cancel download"))
            QTimer::singleShot(0, installation.get(), &Installation::cancel);
        if (stage == Stage::Extracting && fault == QLatin1String("cancel extraction"))
            installation->cancel();
    });
    reports.clear();
    installation->install();
    QVERIFY(QTest::qWaitFor([&] { return !stages.isEmpty() && stages.last() == Stage::Idle; }, 60000));

    QCOMPARE(lastReport(), report);
    const Installation::Status &end = reports.last();
    QCOMPARE(end.root, drive);
    if (!path.isEmpty())
        QCOMPARE(end.path, QDir::toNativeSeparators(drive + QLatin1Char('/') + path));
    QCOMPARE(end.previousKept, previousKept);
    QCOMPARE(std::count(stages.cbegin(), stages.cend(), Stage::Idle), 1);
    COMPARE_TREES(tree(drive), before);
}

// A stop cancels the running stage; stopped comes once it has ended, and install()
// starts nothing after it.
void tst_InstallationStages::stopEndsTheStageAndStartsNothing()
{
    QVERIFY(makeFiles(drive, previousInstallation));
    const Tree before = tree(drive);
    server->setRoute(packagePath, Route::slow(zipBytes(releaseEntries()), 1024, 20));
    start();
    QSignalSpy stopped(installation.get(), &Installation::stopped);
    installation->install();
    QCOMPARE(installation->stage(), Stage::Downloading);
    installation->stop();
    QTRY_COMPARE_WITH_TIMEOUT(stopped.count(), 1, 30000);
    QCOMPARE(installation->stage(), Stage::Idle);
    installation->install();
    QCOMPARE(installation->stage(), Stage::Idle);
    QTest::qWait(50);
    QCOMPARE(stopped.count(), 1);
    COMPARE_TREES(tree(drive), before);
}

// A journal that names something outside the stick leaves everything as it is, and the
// report names what it would not act on.
void tst_InstallationStages::untrustedJournalIsNotActedOn()
{
    QVERIFY(makeFiles(drive, previousInstallation));
    QVERIFY(makeFiles(temp->path(), {{"outside/keep.txt", "not the stick's"}}));
    InstallJournal journal;
    journal.state = InstallJournal::State::Extracting;
    journal.written = {QStringLiteral("../outside/keep.txt")};
    QString error;
    QVERIFY2(journal.write(drive, &error), qPrintable(error));
    const Tree before = tree(temp->path());

    InstallerSeams seams = isolatedSeams();
    const QString folder = drive;
    seams.volumes = [folder] { return QList<Volume>{folderVolume(folder, QStringLiteral("TAVO STICK"))}; };
    seams.volumeIdentity = [this](const QString &) { return identity; };
    useServer(&seams, *server);
    installation = std::make_unique<Installation>(seams);
    connect(installation.get(), &Installation::statusChanged, this,
            [this](const Installation::Status &status) { reports.append(status); });
    QVERIFY(installation->findStick());
    installation->resume();
    QVERIFY(installation->isRecovering());
    QVERIFY(waitForReport(Report::UntrustedJournal));
    QCOMPARE(reports.last().entry, QStringLiteral("../outside/keep.txt"));
    QCOMPARE(reports.last().path, QDir::toNativeSeparators(drive + QStringLiteral("/.tavo-install.json")));
    QTRY_VERIFY(!installation->isRecovering());
    COMPARE_TREES(tree(temp->path()), before);
}

bool tst_InstallationStages::serveListedRelease(QString *error, const std::function<void(QJsonArray &)> &editEntries)
{
#if !defined(TAVO_TEST_PYTHON) || !defined(TAVO_TEST_HOST_DIR)
    Q_UNUSED(editEntries);
    *error = QStringLiteral("no Python to run the publishing tool with");
    return false;
#else
    TestSigningKey key;
    if (!key.generate(error))
        return false;
    ListedRelease release;
    if (!listRelease(key, QStringLiteral("6.1"), releaseEntries(), 2, &release, error, editEntries))
        return false;
    listedPackage = release.package;
    keys = {key.publicKey()};
    server->setRoute(versionPath, Route::reply(200, release.document, "application/json"));
    server->setRoute(packagePath, Route::reply(200, release.package, "application/zip"));
    server->setRoute(QStringLiteral("/download/") + manifestPathOf(QStringLiteral("6.1")),
                     Route::reply(200, release.manifest, "application/json"));
    return true;
#endif
}

bool tst_InstallationStages::listRelease(const TestSigningKey &key, const QString &version, const QList<Entry> &entries,
                                         qint64 serial, ListedRelease *release, QString *error,
                                         const std::function<void(QJsonArray &)> &editEntries)
{
#if !defined(TAVO_TEST_PYTHON) || !defined(TAVO_TEST_HOST_DIR)
    Q_UNUSED(key);
    Q_UNUSED(version);
    Q_UNUSED(entries);
    Q_UNUSED(serial);
    Q_UNUSED(release);
    Q_UNUSED(editEntries);
    *error = QStringLiteral("no Python to run the publishing tool with");
    return false;
#else
    const QString zip = temp->filePath(QStringLiteral("release-%1.zip").arg(version));
    *error = writeZip(zip, entries);
    if (!error->isEmpty())
        return false;
    QByteArray manifest = manifestByPublisher(QStringLiteral(TAVO_TEST_PYTHON), QStringLiteral(TAVO_TEST_HOST_DIR),
                                              zip, version, error);
    if (manifest.isEmpty())
        return false;
    if (editEntries) {
        QJsonObject top = QJsonDocument::fromJson(manifest).object();
        QJsonArray listed = top.value(QLatin1String("entries")).toArray();
        editEntries(listed);
        top.insert(QStringLiteral("entries"), listed);
        manifest = QJsonDocument(top).toJson(QJsonDocument::Compact);
    }
    QFile file(zip);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return false;
    }
    release->package = file.readAll();
    release->manifest = manifest;
    release->document = signedVersionJsonV3(key, version, release->package, manifest, serial, error);
    return error->isEmpty();
#endif
}

void tst_InstallationStages::releaseListedAndCompared_data()
{
    QTest::addColumn<QString>("stick");
    QTest::addColumn<bool>("fetched"); // the package
    QTest::newRow("the release again: nothing fetched, nothing written") << "the release" << false;
    QTest::newRow("one of its files changed") << "a file changed" << true;
    QTest::newRow("an old file besides") << "an old file" << true;
    QTest::newRow("an older installation") << "older" << true;
    // Of what a whole installation sets aside, what is no regular file is the old one's too.
    QTest::newRow("a link among the program files") << "program link" << true;
    QTest::newRow("a special file in a runtime folder") << "fifo" << true;
    QTest::newRow("an empty folder in a runtime folder") << "empty folder" << true;
    QTest::newRow("a link in the bundle") << "bundle link" << true;
}

// A release that lists its files is compared with the stick before anything is fetched:
// a stick that already holds exactly what a whole installation would leave gets only the
// record; any other gets the whole installation, and ends the same.
void tst_InstallationStages::releaseListedAndCompared()
{
    QFETCH(QString, stick);
    QFETCH(bool, fetched);
    QString error;
    if (!serveListedRelease(&error))
        QSKIP(qPrintable(error));
    Tree expected = expectedTree(releaseEntries());
    if (stick == QLatin1String("older")) {
        QVERIFY(makeFiles(drive, previousInstallation));
        expected.insert(QStringLiteral("My Songs/"), QByteArray());
        expected.insert(QStringLiteral("My Songs/a.tav"), "user song");
    } else {
        QVERIFY(makeFiles(drive, expected));
    }
    if (stick == QLatin1String("a file changed"))
        QVERIFY(writeFile(drive + QStringLiteral("/Windows/platforms/qwindows.dll"), QByteArray(64 * 1024, 'q')));
    if (stick == QLatin1String("an old file"))
        QVERIFY(writeFile(drive + QStringLiteral("/Windows/old.dll"), "old"));
    const QString outside = temp->filePath(QStringLiteral("outside.dll"));
    if (stick == QLatin1String("program link") || stick == QLatin1String("fifo") || stick == QLatin1String("bundle link")) {
#ifdef Q_OS_WIN
        QSKIP("links and special files of this kind are made on POSIX only");
#else
        QVERIFY(writeFile(outside, "not the stick's"));
        if (stick == QLatin1String("program link"))
            QVERIFY(QFile::link(outside, drive + QStringLiteral("/Windows/version.dll")));
        else if (stick == QLatin1String("bundle link"))
            QVERIFY(QFile::link(temp->path(), drive + QStringLiteral("/OSX/TavoLive.app/Contents/Frameworks")));
        else
            QCOMPARE(::mkfifo(QFile::encodeName(drive + QStringLiteral("/Windows/platforms/pipe")).constData(), 0600), 0);
#endif
    }
    if (stick == QLatin1String("empty folder"))
        QVERIFY(QDir().mkpath(drive + QStringLiteral("/Windows/platforms/empty")));
    const QDateTime written = QFileInfo(drive + QStringLiteral("/Windows/TavoStudio.exe")).lastModified();
    start();
    reports.clear();
    installation->install();
    QVERIFY(QTest::qWaitFor([&] { return installation->stage() == Stage::Installed; }, 30000));
    QCOMPARE(lastReport(), Report::Installed);

    const QStringList requested = server->requestedPaths();
    QVERIFY(requested.contains(QStringLiteral("/download/") + manifestPathOf(QStringLiteral("6.1"))));
    QCOMPARE(requested.contains(packagePath), fetched);
    if (!fetched)
        QCOMPARE(QFileInfo(drive + QStringLiteral("/Windows/TavoStudio.exe")).lastModified(), written);
    // The stick's record of what it holds is written either way.
    Tree onStick = tree(drive);
    QVERIFY(onStick.contains(QStringLiteral(".tavo-release.json")));
    onStick.remove(QStringLiteral(".tavo-release.json"));
    COMPARE_TREES(onStick, expected);
    if (QFileInfo::exists(outside)) {
        QFile untouched(outside);
        QVERIFY(untouched.open(QIODevice::ReadOnly));
        QCOMPARE(untouched.readAll(), QByteArray("not the stick's"));
    }
}

// A stick that holds the release but also the journal of an installation not put right is
// refused as the whole installation's check refuses it: no record, nothing fetched or changed.
void tst_InstallationStages::unfinishedJournalGetsNoRecord()
{
    QString error;
    if (!serveListedRelease(&error))
        QSKIP(qPrintable(error));
    QVERIFY(makeFiles(drive, expectedTree(releaseEntries())));
    start();
    // Written after the start's recovery, as another installer would leave it.
    InstallJournal journal;
    journal.state = InstallJournal::State::Extracting;
    journal.written = {QStringLiteral("Windows/TavoStudio.exe")};
    QVERIFY2(journal.write(drive, &error), qPrintable(error));
    const Tree before = tree(drive);
    reports.clear();
    installation->install();
    QVERIFY(QTest::qWaitFor([&] { return !stages.isEmpty() && !installation->isRunning(); }, 30000));
    QCOMPARE(lastReport(), Report::DriveProblem);
    QCOMPARE(reports.last().problem.kind, StickProblem::Kind::Interrupted);
    QCOMPARE(installation->stage(), Stage::Idle);
    QVERIFY(!server->requestedPaths().contains(packagePath));
    COMPARE_TREES(tree(drive), before);
}

void tst_InstallationStages::prepareUpdate(const QString &change)
{
    QVERIFY(makeFiles(drive, expectedTree(releaseEntries())));
    if (change == QLatin1String("changed")) // the same size, other bytes: as damage leaves it
        QVERIFY(writeFile(drive + QStringLiteral("/Windows/platforms/qwindows.dll"), QByteArray(64 * 1024, 'q')));
    else if (change == QLatin1String("missing"))
        QVERIFY(QFile::remove(drive + QStringLiteral("/Windows/platforms/qwindows.dll")));
    else if (change == QLatin1String("first file")) // far from the directory: a range of its own
        QVERIFY(writeFile(drive + QStringLiteral("/Autorun.inf"), QByteArray(releaseEntries().first().data.size(), 'x')));
    else if (change == QLatin1String("old file"))
        QVERIFY(writeFile(drive + QStringLiteral("/Windows/old.dll"), "old"));
    else if (change == QLatin1String("two files")) { // the first, and one past the program
        QVERIFY(writeFile(drive + QStringLiteral("/Autorun.inf"), QByteArray(releaseEntries().first().data.size(), 'x')));
        QVERIFY(writeFile(drive + QStringLiteral("/Windows/platforms/qwindows.dll"), QByteArray(64 * 1024, 'q')));
    }
    const QDateTime longAgo(QDate(2020, 1, 1), QTime(12, 0));
    for (const QString &path : tree(drive).keys()) {
        if (path.endsWith(QLatin1Char('/')))
            continue;
        QFile file(drive + QLatin1Char('/') + path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(longAgo, QFileDevice::FileModificationTime));
    }
}

// The Range header of each request for the package, empty for one without.
QList<QByteArray> tst_InstallationStages::packageRanges() const
{
    QList<QByteArray> ranges;
    server->call([&] {
        const QStringList requested = server->server->requestedPaths();
        for (qsizetype i = 0; i < requested.size(); ++i) {
            if (requested.at(i) == packagePath)
                ranges.append(server->server->requestHeader(i, "range"));
        }
    });
    return ranges;
}

void tst_InstallationStages::updateWritesOnlyWhatDiffers_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("whole"); // the package fetched whole after all

    QTest::newRow("a damaged file fetched alone") << "changed" << "as asked" << false;
    QTest::newRow("a missing file fetched alone") << "missing" << "as asked" << false;
    QTest::newRow("a file of no release moved away") << "old file" << "as asked" << false;
    QTest::newRow("a file far from the directory") << "first file" << "as asked" << false;
    QTest::newRow("two files, written as they arrive") << "two files" << "slowly" << false;
    QTest::newRow("the whole body for a range") << "first file" << "whole body" << true;
    QTest::newRow("other bytes for a range") << "first file" << "other bytes" << true;
    QTest::newRow("a range through the end") << "first file" << "open ended" << true;
    // The directory comes first, right; the stick is set aside and written as the entry
    // comes, then put back, and the whole package fetched.
    QTest::newRow("the whole body for an entry's range") << "first file" << "whole body for the entry" << true;
    QTest::newRow("other bytes for an entry's range") << "first file" << "other bytes for the entry" << true;
    QTest::newRow("an entry's range through the end") << "first file" << "open ended for the entry" << true;
    QTest::newRow("an entry's bytes shifted by one") << "first file" << "shifted entry" << true;
    QTest::newRow("the directory's bytes shifted by one") << "first file" << "shifted directory" << true;
    QTest::newRow("ranges refused") << "first file" << "refused" << true;
}

// What differs is fetched by ranges and written; the rest of the stick is not touched. A
// host that answers ranges wrongly costs the whole package, never a wrong file.
void tst_InstallationStages::updateWritesOnlyWhatDiffers()
{
    QFETCH(QString, change);
    QFETCH(QString, host);
    QFETCH(bool, whole);
    QString error;
    if (!serveListedRelease(&error))
        QSKIP(qPrintable(error));
    // Slowly: each range's first bytes a tenth of a second after it is asked for.
    Route package = host == QLatin1String("slowly") ? Route::slow(listedPackage, 64 * 1024, 100)
                                                    : Route::reply(200, listedPackage, "application/zip");
    package.ranges = true;
    // The directory's range is the first response, the entries' come after it.
    using Fault = Route::RangeFault;
    if (host == QLatin1String("whole body"))
        package.rangeFaults = {Fault::WholeBody};
    else if (host == QLatin1String("other bytes"))
        package.rangeFaults = {Fault::OtherBytes};
    else if (host == QLatin1String("open ended"))
        package.rangeFaults = {Fault::OpenEnded};
    else if (host == QLatin1String("whole body for the entry"))
        package.rangeFaults = {Fault::None, Fault::WholeBody, Fault::None};
    else if (host == QLatin1String("other bytes for the entry"))
        package.rangeFaults = {Fault::None, Fault::OtherBytes, Fault::None};
    else if (host == QLatin1String("open ended for the entry"))
        package.rangeFaults = {Fault::None, Fault::OpenEnded, Fault::None};
    else if (host == QLatin1String("shifted entry")) // the directory comes right
        package.rangeFaults = {Fault::None, Fault::ShiftedBytes, Fault::None};
    else if (host == QLatin1String("shifted directory"))
        package.rangeFaults = {Fault::ShiftedBytes, Fault::None};
    else if (host == QLatin1String("refused"))
        package.refuseRanges = true;
    server->setRoute(packagePath, package);
    prepareUpdate(change);
    if (change == QLatin1String("two files")) {
        // The last range ends just before the next entry's local header.
        const qsizetype next =
            listedPackage.indexOf("PK\x03\x04", listedPackage.indexOf("Windows/platforms/qwindows.dll") + 1);
        QVERIFY(next > 0);
        rangesFile = QStandardPaths::writableLocation(QStandardPaths::TempLocation) + QStringLiteral("/temp-update.zip");
        lastRangeEnd = next;
        lastRangeTail = listedPackage.mid(next - 16, 16);
        QVERIFY(lastRangeTail.count('\0') < lastRangeTail.size()); // not what a hole reads as
        CkZipTesting::setHook(noteLastRangeAtFirstWrite);
    }
    const QDateTime longAgo(QDate(2020, 1, 1), QTime(12, 0));

    start();
    reports.clear();
    installation->install();
    QVERIFY(QTest::qWaitFor([&] { return !installation->isRunning() && !stages.isEmpty(); }, 30000));
    QCOMPARE(lastReport(), Report::Installed);

    const QList<QByteArray> ranges = packageRanges();
    QVERIFY(!ranges.isEmpty());
    QCOMPARE(ranges.contains(QByteArray()), whole);
    Tree onStick = tree(drive);
    QVERIFY(onStick.remove(QStringLiteral(".tavo-release.json")));
    COMPARE_TREES(onStick, expectedTree(releaseEntries()));
    if (whole)
        return;
    for (const QByteArray &range : ranges)
        QVERIFY2(range.startsWith("bytes=") && !range.endsWith('-') && !range.contains(','), range.constData());
    // The first file went onto the stick before the last range was in, and the run's bar
    // went one way from the comparison to the end.
    if (change == QLatin1String("two files")) {
        QCOMPARE(lastRangeAtFirstWrite.load(), 0);
        QVERIFY2(std::is_sorted(bar.cbegin(), bar.cend()), qPrintable(barText()));
        QCOMPARE(bar.last(), 100);
    }
    // The files that were right are the ones from before.
    for (const Entry &entry : releaseEntries()) {
        const QFileInfo info(drive + QLatin1Char('/') + QString::fromUtf8(entry.name));
        const QList<QByteArray> changed = change == QLatin1String("first file") ? QList<QByteArray>{"Autorun.inf"}
            : change == QLatin1String("two files") ? QList<QByteArray>{"Autorun.inf", "Windows/platforms/qwindows.dll"}
            : change == QLatin1String("old file")  ? QList<QByteArray>()
                                                   : QList<QByteArray>{"Windows/platforms/qwindows.dll"};
        const bool rewritten = changed.contains(entry.name);
        QVERIFY2((info.lastModified() != longAgo) == rewritten, qPrintable(entry.name));
    }
}

void tst_InstallationStages::updateEndsWithOldOrNew_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<Report>("report");
    QTest::addColumn<bool>("previousKept");
    QTest::addColumn<QString>("damaged"); // a file the update keeps, damaged once all is written

    QTest::newRow("cancelled while the directory comes") << "cancel directory" << Report::DownloadAborted << false
                                                         << QString();
    // The old installation is set aside by then, and put back.
    QTest::newRow("cancelled while the ranges come") << "cancel fetch" << Report::Cancelled << true << QString();
    QTest::newRow("cancelled while it writes") << "cancel extraction" << Report::Cancelled << true << QString();
    QTest::newRow("another volume once fetched") << "another volume" << Report::WentAway << false << QString();
    QTest::newRow("a kept file damaged by the update's writes")
        << "damage kept" << Report::NotKept << true << QStringLiteral("Windows/TavoStudio.exe");
    QTest::newRow("a kept file in a folder the update writes in damaged")
        << "damage kept" << Report::NotKept << true << QStringLiteral("Windows/Lieder/a.txt");
}

// An update that does not end leaves the stick exactly as it was.
void tst_InstallationStages::updateEndsWithOldOrNew()
{
    QFETCH(QString, fault);
    QFETCH(Report, report);
    QFETCH(bool, previousKept);
    QFETCH(QString, damaged);
    QString error;
    if (!serveListedRelease(&error))
        QSKIP(qPrintable(error));
    Route package = Route::reply(200, listedPackage, "application/zip");
    package.ranges = true;
    server->setRoute(packagePath, fault == QLatin1String("cancel directory") ? package.heldBack() : package);
    prepareUpdate(QStringLiteral("changed"));
    Tree before = tree(drive);
    if (!damaged.isEmpty()) {
        // What the stick holds after the undo: the damage stays, the rest is as it was.
        QByteArray &bytes = before[damaged];
        bytes[0] = char(bytes.at(0) ^ 0x01);
        damagedOnceFlushed = drive + QLatin1Char('/') + damaged;
        CkZipTesting::setHook(damageOnceFlushed);
    }

    start();
    connect(installation.get(), &Installation::stageChanged, this, [&](Stage stage) {
        if (stage == Stage::Opening && fault == QLatin1String("another volume"))
            identity = QStringLiteral("another stick");
        // The directory is in: the ranges after it wait.
        if (stage == Stage::Opening && fault == QLatin1String("cancel fetch"))
            server->setRoute(packagePath, package.heldBack());
        if (stage == Stage::Extracting && fault == QLatin1String("cancel extraction"))
            installation->cancel();
    });
    reports.clear();
    installation->install();
    if (fault == QLatin1String("cancel directory") || fault == QLatin1String("cancel fetch")) {
        // The directory's fetch is made once the stick has been compared with the release's
        // list, the ranges' once the old installation is set aside.
        const bool directory = fault == QLatin1String("cancel directory");
        const RangeFetch *fetch = nullptr;
        QVERIFY(QTest::qWaitFor(
            [&] {
                return (fetch = installation->findChild<RangeFetch *>(
                            directory ? QStringLiteral("directoryFetch") : QStringLiteral("rangeFetch")))
                    != nullptr;
            },
            30000));
        QVERIFY(fetch);
        QVERIFY(QTest::qWaitFor([&] { return fetch->isRunning() && packageRanges().size() == (directory ? 1 : 2); },
                                30000));
        if (!directory)
            QCOMPARE(installation->stage(), Stage::Extracting);
        installation->cancel();
        server->call([&] { server->server->releaseHeld(); });
    }
    // Ended either way, so that an update that ends "Installed" is seen as such.
    QVERIFY(QTest::qWaitFor([&] { return !stages.isEmpty() && !installation->isRunning(); }, 60000));
    QCOMPARE(lastReport(), report);
    QCOMPARE(stages.last(), Stage::Idle);
    QCOMPARE(reports.last().previousKept, previousKept);
    if (!damaged.isEmpty()) {
        QCOMPARE(reports.last().entry, damaged);
        QCOMPARE(reports.last().path, QDir::toNativeSeparators(drive + QLatin1Char('/') + damaged));
    }
    QVERIFY(!packageRanges().contains(QByteArray()));
    COMPARE_TREES(tree(drive), before);
}

void tst_InstallationStages::listOtherThanThePackageIsRefused_data()
{
    QTest::addColumn<QString>("stick"); // "older": the whole package; "changed": an update by ranges
    QTest::addColumn<EntriesEdit>("edit");
    QTest::addColumn<bool>("whole"); // the package fetched whole

    // Signed lists a faulty publisher could make, each one a list the manifest's own checks take.
    const QString song = QStringLiteral("Windows/Lieder/a.txt");
    const auto onSong = [song](const std::function<void(QJsonObject &)> &change) {
        return EntriesEdit([song, change](QJsonArray &entries) {
            for (qsizetype i = 0; i < entries.size(); ++i) {
                QJsonObject entry = entries.at(i).toObject();
                if (entry.value(QLatin1String("path")).toString() == song) {
                    change(entry);
                    entries.replace(i, entry);
                }
            }
        });
    };
    const EntriesEdit left = [song](QJsonArray &entries) {
        for (qsizetype i = entries.size() - 1; i >= 0; --i) {
            if (entries.at(i).toObject().value(QLatin1String("path")).toString() == song)
                entries.removeAt(i);
        }
    };
    const EntriesEdit otherCrc = onSong([](QJsonObject &entry) { entry.insert(QStringLiteral("crc32"), "0badc0de"); });
    const EntriesEdit otherSize = onSong([](QJsonObject &entry) {
        entry.insert(QStringLiteral("size"), entry.value(QLatin1String("size")).toInteger() + 1);
    });
    // A whole installation fetches the directory alone first: it is held to the list before
    // the package is fetched.
    QTest::newRow("older stick, an entry left out of the list") << "older" << left << false;
    QTest::newRow("older stick, an entry of another CRC-32") << "older" << otherCrc << false;
    QTest::newRow("older stick, an entry of another size") << "older" << otherSize << false;
    // The fetched directory is the package's: it is held to the list before anything is written.
    QTest::newRow("update, an entry left out of the list") << "changed" << left << false;
    QTest::newRow("update, an entry of another CRC-32") << "changed" << otherCrc << false;
    // The stick's file then differs from the list, and its fetched bytes from the directory:
    // the whole package is fetched, and refused as well.
    QTest::newRow("update, an entry of another size") << "changed" << otherSize << true;
}

// A signed list that is not the package's directory would make an update end otherwise than
// a whole installation: the package is refused, whether whole or in ranges, and the stick
// stays as it was.
void tst_InstallationStages::listOtherThanThePackageIsRefused()
{
    QFETCH(QString, stick);
    QFETCH(EntriesEdit, edit);
    QFETCH(bool, whole);
    QString error;
    if (!serveListedRelease(&error, edit))
        QSKIP(qPrintable(error));
    Route package = Route::reply(200, listedPackage, "application/zip");
    package.ranges = true;
    server->setRoute(packagePath, package);
    if (stick == QLatin1String("older"))
        QVERIFY(makeFiles(drive, previousInstallation));
    else
        prepareUpdate(QStringLiteral("changed"));
    const Tree before = tree(drive);

    start();
    reports.clear();
    installation->install();
    QVERIFY(QTest::qWaitFor([&] { return !installation->isRunning() && !stages.isEmpty(); }, 30000));
    QCOMPARE(lastReport(), Report::InstallerError);
    QVERIFY(!reports.last().previousKept);
    COMPARE_TREES(tree(drive), before);
    QCOMPARE(packageRanges().contains(QByteArray()), whole);
}

void tst_InstallationStages::releaseInAnotherCaseRenamed_data()
{
    QTest::addColumn<QString>("spelling"); // how the stick spells the release's names
    QTest::addColumn<bool>("changed");     // one of its files changed besides

    QTest::newRow("its Windows folder in lower case") << "folder" << false;
    QTest::newRow("a folder inside and a file in another case too") << "inside" << false;
    QTest::newRow("in lower case, one file changed") << "folder" << true;
}

// On a stick that ignores case, the release's files stored under another spelling are
// renamed to the release's and kept: nothing of them is fetched or written again.
void tst_InstallationStages::releaseInAnotherCaseRenamed()
{
    QFETCH(QString, spelling);
    QFETCH(bool, changed);
    QString error;
    if (!serveListedRelease(&error))
        QSKIP(qPrintable(error));
    const QString caseless = qEnvironmentVariable("TAVO_TEST_EXFAT_STICK");
    if (caseless.isEmpty())
        QSKIP("no exFAT stick mounted for this run (tests/window/on-exfat-stick.sh mounts one as root)");
    drive = caseless;
    QDir(drive).removeRecursively();
    QVERIFY(QDir().mkpath(drive));
    Route package = Route::reply(200, listedPackage, "application/zip");
    package.ranges = true;
    server->setRoute(packagePath, package);

    const Tree release = expectedTree(releaseEntries());
    Tree spelled;
    for (auto it = release.cbegin(); it != release.cend(); ++it) {
        QString path = it.key();
        if (path.startsWith(QLatin1String("Windows")))
            path.replace(0, 7, QStringLiteral("windows"));
        if (spelling == QLatin1String("inside")) {
            path.replace(QStringLiteral("windows/platforms"), QStringLiteral("windows/PLATFORMS"));
            path.replace(QStringLiteral("TavoStudio.exe"), QStringLiteral("tavostudio.EXE"));
        }
        spelled.insert(path, it.value());
    }
    QVERIFY(makeFiles(drive, spelled));
    const QString damaged = QStringLiteral("Windows/platforms/qwindows.dll");
    if (changed) // by the name as stored, as the stick's user would
        QVERIFY(writeFile(drive + QStringLiteral("/windows/platforms/qwindows.dll"), QByteArray(64 * 1024, 'q')));
    const QDateTime longAgo(QDate(2020, 1, 1), QTime(12, 0));
    QHash<QString, QDateTime> dated; // as the stick's file system keeps the time
    for (auto it = spelled.cbegin(); it != spelled.cend(); ++it) {
        if (it.key().endsWith(QLatin1Char('/')))
            continue;
        QFile file(drive + QLatin1Char('/') + it.key());
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(longAgo, QFileDevice::FileModificationTime));
        file.close();
        dated.insert(it.key().toCaseFolded(), QFileInfo(file.fileName()).lastModified());
    }

    start();
    reports.clear();
    installation->install();
    QVERIFY(QTest::qWaitFor([&] { return !stages.isEmpty() && !installation->isRunning(); }, 30000));
    QCOMPARE(lastReport(), Report::Installed);
    Tree onStick = tree(drive);
    QVERIFY(onStick.remove(QStringLiteral(".tavo-release.json")));
    const QList<QByteArray> ranges = packageRanges();
    QVERIFY(!ranges.contains(QByteArray()));
    QCOMPARE(ranges.isEmpty(), !changed);
    // Every name as the release spells it, the files that were right the ones from before.
    COMPARE_TREES(onStick, release);
    for (const Entry &entry : releaseEntries()) {
        if (changed && entry.name == damaged)
            continue;
        const QFileInfo info(drive + QLatin1Char('/') + QString::fromUtf8(entry.name));
        QCOMPARE(info.lastModified(), dated.value(QString::fromUtf8(entry.name).toCaseFolded()));
    }
}

// A release of more files than a journal may name: refused before anything on the stick
// changes, where a journal written would be one the next start refuses, and every later
// Install with it.
void tst_InstallationStages::releaseTooLargeForAJournalIsRefused()
{
#ifdef Q_OS_WIN
    QSKIP("a path holds 260 characters here: a journal too large would take tens of thousands of files");
#endif
    int files = 0;
    const QByteArray package = zipBytes(tooManyForAJournal(&files));
    QVERIFY(!package.isEmpty());
    server->setRoute(packagePath, Route::reply(200, package, "application/zip"));
    QVERIFY(makeFiles(drive, previousInstallation));
    const Tree before = tree(drive);

    start();
    reports.clear();
    installation->install();
    QVERIFY(QTest::qWaitFor([&] { return !installation->isRunning() && !stages.isEmpty(); }, 120000));
    QCOMPARE(lastReport(), Report::TooManyFiles);
    QCOMPARE(reports.last().detail, QString::number(files));
    QVERIFY(!stages.contains(Stage::Removing));
    COMPARE_TREES(tree(drive), before);
}

void tst_InstallationStages::recordNotWrittenIsNotInstalled_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("the old installation set aside") << "set aside";
    QTest::newRow("no room for both: the old order") << "no room";
    QTest::newRow("nothing differs: only the record") << "only the record";
}

// The record says what the stick holds: an installation that cannot write it is not
// reported installed. Set aside, the old installation comes back with its record.
void tst_InstallationStages::recordNotWrittenIsNotInstalled()
{
    QFETCH(QString, path);
    QString error;
    if (!serveListedRelease(&error))
        QSKIP(qPrintable(error));
    const QString record = QStringLiteral(".tavo-release.json");
    Tree expected = expectedTree(releaseEntries());
    if (path == QLatin1String("only the record")) {
        QVERIFY(makeFiles(drive, expected));
        QVERIFY(QDir().mkdir(drive + QLatin1Char('/') + record));
    } else {
        QVERIFY(makeFiles(drive, previousInstallation));
        if (path == QLatin1String("set aside"))
            QVERIFY(writeFile(drive + QLatin1Char('/') + record, "old record"));
        folderOnceExtracted = drive + QLatin1Char('/') + record;
        CkZipTesting::setHook(blockOnceExtracted);
    }
    if (path == QLatin1String("no room"))
        driveSpace = [](const QString &) { return DriveSpace(); };
    const Tree before = tree(drive);
    start();
    reports.clear();
    installation->install();
    QVERIFY(QTest::qWaitFor([&] { return !stages.isEmpty() && !installation->isRunning(); }, 30000));
    QCOMPARE(lastReport(), Report::InstallerError);
    QCOMPARE(installation->stage(), Stage::Idle);
    if (path == QLatin1String("no room")) {
        // The files are in place; the next Install writes the record.
        expected.insert(QStringLiteral("My Songs/"), QByteArray());
        expected.insert(QStringLiteral("My Songs/a.tav"), "user song");
        expected.insert(record + QLatin1Char('/'), QByteArray());
        COMPARE_TREES(tree(drive), expected);
    } else {
        QCOMPARE(reports.last().previousKept, path == QLatin1String("set aside"));
        COMPARE_TREES(tree(drive), before);
    }
}

// A kill leaves the installer's probes and the record's temporary at the stick's root; the
// next start deletes them, though the stick has no journal, and nothing else.
void tst_InstallationStages::startDeletesInstallerTemporaries()
{
    QVERIFY(makeFiles(drive, previousInstallation));
    QVERIFY(makeFiles(drive, {{".tavo-case-check-abcdefg", "mine"}, {"tavo-write-check-AbCdEf.txt", "mine"}}));
    const Tree before = tree(drive);
    QVERIFY(makeFiles(drive, {{".tavo-case-check-abcdefgh", ""},
                              {"tavo-write-check-AbCdEf", ""},
                              {".tavo-release.json.AbCdEf", "{\"duno6\""}}));
    start();
    COMPARE_TREES(tree(drive), before);
}

void tst_InstallationStages::versionAnsweredDuringARunIsNotInstalled_data()
{
    QTest::addColumn<QString>("moment"); // what runs when the later version's answer comes
    QTest::addColumn<QString>("list");   // how the host serves the pinned release's list of files

    // Either way the run falls back to the whole package: of the release it pinned.
    QTest::newRow("while the list of files is fetched, which fails") << "list" << "other bytes";
    QTest::newRow("while the list of files is fetched, the stick then needing the whole package")
        << "list" << "as signed";
    QTest::newRow("while the whole package downloads") << "package" << "missing";
}

// A version check answered while a run goes on leaves that run as it was: the stick gets
// the release Install was clicked for, and the answer is offered to the next run.
void tst_InstallationStages::versionAnsweredDuringARunIsNotInstalled()
{
    QFETCH(QString, moment);
    QFETCH(QString, list);
    QString error;
    TestSigningKey key;
    if (!key.generate(&error))
        QSKIP(qPrintable(error));
    ListedRelease first;
    ListedRelease later;
    if (!listRelease(key, QStringLiteral("6.1"), releaseEntries(), 2, &first, &error)
        || !listRelease(key, QStringLiteral("6.2"), laterReleaseEntries(), 3, &later, &error))
        QSKIP(qPrintable(error));
    keys = {key.publicKey()};
    const QString firstList = QStringLiteral("/download/") + manifestPathOf(QStringLiteral("6.1"));
    const QString laterList = QStringLiteral("/download/") + manifestPathOf(QStringLiteral("6.2"));
    server->setRoute(versionPath, Route::reply(200, first.document, "application/json"));
    QByteArray listed = first.manifest;
    if (list == QLatin1String("other bytes")) // the signed size: refused once all of it came
        listed[listed.size() / 2] = char(listed.at(listed.size() / 2) ^ 0x01);
    if (list == QLatin1String("missing"))
        server->setRoute(firstList, Route::reply(404, "not here", "text/plain"));
    else if (moment == QLatin1String("list")) // slowly: the fetch runs while the answer comes
        server->setRoute(firstList, Route::slow(listed, 32, 20));
    else
        server->setRoute(firstList, Route::reply(200, listed, "application/json"));
    Route package = moment == QLatin1String("package") ? Route::slow(first.package, 16 * 1024, 20)
                                                       : Route::reply(200, first.package, "application/zip");
    package.ranges = true;
    server->setRoute(packagePath, package);
    server->setRoute(laterPackagePath, Route::reply(200, later.package, "application/zip"));
    server->setRoute(laterList, Route::reply(200, later.manifest, "application/json"));
    QVERIFY(makeFiles(drive, previousInstallation));

    start();
    QCOMPARE(offered, QStringList{QStringLiteral("6.1")});
    // The window shown again asks again; the host's answer now offers the later release, late.
    server->setRoute(versionPath, Route::reply(200, later.document, "application/json").heldBack());
    installation->checkStick();
    QVERIFY(installation->findStick());
    installation->resume();
    QVERIFY(QTest::qWaitFor([&] { return server->requestedPaths().count(versionPath) == 2; }, 30000));

    bool answeredAtTheMoment = false;
    connect(installation.get(), &Installation::versionOffered, this, [&](const QString &version) {
        const auto *fetch = installation->findChild<ManifestFetch *>(QStringLiteral("manifestFetch"));
        const auto *download = installation->findChild<PackageDownload *>(QStringLiteral("packageDownload"));
        answeredAtTheMoment = version == QLatin1String("6.2") && installation->stage() == Stage::Downloading
            && (moment == QLatin1String("list") ? fetch && fetch->isRunning() : download && download->isRunning());
    });
    reports.clear();
    installation->install();
    const QString awaited = moment == QLatin1String("list") ? firstList : packagePath;
    QVERIFY(QTest::qWaitFor([&] { return server->requestedPaths().contains(awaited); }, 30000));
    server->call([&] { server->server->releaseHeld(); });
    QVERIFY(QTest::qWaitFor([&] { return !stages.isEmpty() && !installation->isRunning(); }, 60000));
    QVERIFY2(answeredAtTheMoment, "the later version was not answered while the run fetched");
    QCOMPARE(offered.last(), QStringLiteral("6.2"));
    QCOMPARE(lastReport(), Report::Installed);

    Tree expected = expectedTree(releaseEntries());
    expected.insert(QStringLiteral("My Songs/"), QByteArray());
    expected.insert(QStringLiteral("My Songs/a.tav"), "user song");
    Tree onStick = tree(drive);
    QVERIFY(onStick.remove(QStringLiteral(".tavo-release.json")));
    COMPARE_TREES(onStick, expected);
    const ReleaseRecord record(keys, temp->filePath(QStringLiteral("installer.ini")), QString());
    const std::optional<SignedRelease> recorded = record.onStick(drive);
    QVERIFY(recorded);
    QCOMPARE(recorded->version, QStringLiteral("6.1"));
    QVERIFY(!server->requestedPaths().contains(laterPackagePath));

    // The next run is offered the later release, and installs it.
    server->setRoute(versionPath, Route::reply(200, later.document, "application/json"));
    installation.reset();
    reports.clear();
    stages.clear();
    offered.clear();
    start();
    QCOMPARE(offered, QStringList{QStringLiteral("6.2")});
    installation->install();
    QVERIFY(QTest::qWaitFor([&] { return !stages.isEmpty() && !installation->isRunning(); }, 60000));
    QCOMPARE(lastReport(), Report::Installed);
    expected = expectedTree(laterReleaseEntries());
    expected.insert(QStringLiteral("My Songs/"), QByteArray());
    expected.insert(QStringLiteral("My Songs/a.tav"), "user song");
    onStick = tree(drive);
    QVERIFY(onStick.remove(QStringLiteral(".tavo-release.json")));
    COMPARE_TREES(onStick, expected);
    QCOMPARE(record.onStick(drive)->version, QStringLiteral("6.2"));
}

void tst_InstallationStages::packageWrittenAsItArrives_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<Report>("report");
    QTest::addColumn<bool>("onePass"); // the stick written before the package was in

    QTest::newRow("installed") << "" << Report::Installed << true;
    QTest::newRow("a drop that resumes") << "drop at 50%" << Report::Installed << true;
    QTest::newRow("the host gone at 30%") << "gone at 30%" << Report::DownloadFailed << true;
    QTest::newRow("the host gone at 90%") << "gone at 90%" << Report::DownloadFailed << true;
    QTest::newRow("the last entry's bytes not the signed ones") << "last entry" << Report::InstallerError << true;
    QTest::newRow("cancelled while it arrives") << "cancel" << Report::Cancelled << true;
    QTest::newRow("closed while it arrives") << "close" << Report::Cancelled << true;
    // The old order: the whole package first.
    QTest::newRow("no room for both installations") << "no room" << Report::Installed << false;
    QTest::newRow("a host without ranges") << "no ranges" << Report::Installed << false;
}

// A release that lists its files and a stick with room for both installations: the old one
// is set aside, and the package's entries are written as they arrive. Any end but the new
// installation leaves the stick as it was.
void tst_InstallationStages::packageWrittenAsItArrives()
{
    QFETCH(QString, fault);
    QFETCH(Report, report);
    QFETCH(bool, onePass);
    QString error;
    if (!serveListedRelease(&error))
        QSKIP(qPrintable(error));
    QByteArray package = listedPackage;
    const qsizetype size = package.size();
    if (fault == QLatin1String("last entry")) {
        // The last entry's first byte of data, its local header being 30 bytes and its name.
        const QByteArray name = "OSX/TavoLive.app/Contents/Info.plist";
        const qsizetype header = package.lastIndexOf("PK\x03\x04");
        QVERIFY(header > 0 && package.mid(header + 30, name.size()) == name);
        const qsizetype data = header + 30 + name.size() + qFromLittleEndian<quint16>(package.constData() + header + 28);
        package[data] = char(package.at(data) ^ 0x20);
    }
    TestHttpsServer::Route route = Route::slow(package, 8 * 1024, 10);
    route.ranges = true;
    route.etag = "\"listed\"";
    // Each response on the path counts: the directory's first (whole: the cut lies before it),
    // then the package's, cut; after a cut the host answers nothing more where it is gone.
    if (fault.startsWith(QLatin1String("drop at")) || fault.startsWith(QLatin1String("gone at"))) {
        const qsizetype cut = size * fault.mid(8, 2).toInt() / 100;
        route.cuts = {cut, cut};
        if (fault.startsWith(QLatin1String("gone at")))
            retryDelaysMs = QList<int>();
        else
            retryDelaysMs = QList<int>{20};
    } else if (fault == QLatin1String("no ranges")) {
        route.ranges = false;
    } else if (fault == QLatin1String("no room")) {
        // Unknown free space: nothing is set aside.
        driveSpace = [](const QString &) { return DriveSpace(); };
    }
    server->setRoute(packagePath, route);
    QVERIFY(makeFiles(drive, previousInstallation));
    const Tree before = tree(drive);
    CkZipTesting::setHook(notePackageAtFirstWrite);
    start();
    reports.clear();
    installation->install();
    if (fault == QLatin1String("cancel") || fault == QLatin1String("close")) {
        QVERIFY(QTest::qWaitFor([&] { return packageAtFirstWrite.load() >= 0; }, 30000));
        if (fault == QLatin1String("cancel")) {
            installation->cancel();
        } else {
            installation.reset();
            QCOMPARE(packageAtFirstWrite.load() < size, onePass);
            COMPARE_TREES(tree(drive), before);
            return;
        }
    }
    QVERIFY(QTest::qWaitFor([&] { return !installation->isRunning() && !stages.isEmpty(); }, 60000));

    QCOMPARE(lastReport(), report);
    QVERIFY(packageAtFirstWrite.load() >= 0);
    QCOMPARE(packageAtFirstWrite.load() < size, onePass);
    if (report == Report::Installed) {
        // Without room for both, the directory told so: the whole package is fetched then.
        const QList<Stage> detour = fault == QLatin1String("no room")
            ? QList<Stage>{Stage::Downloading, Stage::Opening}
            : QList<Stage>();
        QCOMPARE(stages, (detour + QList<Stage>{Stage::Downloading, Stage::Opening, Stage::Removing,
                                                Stage::Extracting, Stage::Installed}));
        // One pass, one bar: it never went back.
        if (onePass) {
            QVERIFY2(std::is_sorted(bar.cbegin(), bar.cend()), qPrintable(barText()));
            QCOMPARE(bar.last(), 100);
        }
        Tree expected = expectedTree(releaseEntries());
        expected.insert(QStringLiteral("My Songs/"), QByteArray());
        expected.insert(QStringLiteral("My Songs/a.tav"), "user song");
        Tree onStick = tree(drive);
        QVERIFY(onStick.remove(QStringLiteral(".tavo-release.json")));
        COMPARE_TREES(onStick, expected);
        return;
    }
    QVERIFY(reports.last().previousKept);
    QCOMPARE(installation->stage(), Stage::Idle);
    COMPARE_TREES(tree(drive), before);
}

QTEST_GUILESS_MAIN(tst_InstallationStages)
#include "tst_installationstages.moc"
