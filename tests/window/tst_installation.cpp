// Whole installations through the real window: download from a local HTTPS server,
// removal of the previous installation, extraction onto a folder standing in for the
// drive, and the start of the installed program, with cancels at every stage; and the
// checks of signed releases, which must leave the drive as it was.
#include "windowtest.h"

#include <QTimer>
#include "threadedserver.h"
#include "busypool.h"
#include "testarchive.h"
#include "testsigningkey.h"

#include "cktask.h"
#include "ckzip_testing.h"
#include "installation.h"
#include "setaside.h"

#include <QSemaphore>
#include <QThreadPool>

#ifdef TAVO_TEST_XCB
#include <QGuiApplication>
#include <xcb/xcb.h>
#endif

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

#include <atomic>
#include <memory>

using Route = TestHttpsServer::Route;
using namespace testarchive;

namespace {
const QString versionPath = QStringLiteral("/download/latest.json");
const QString packagePath = QStringLiteral("/download/duno/DUNO_6.1.zip");

QList<Entry> releaseEntries()
{
    return {
        file("Autorun.inf", "[autorun]\r\nopen=Windows\\TavoStudio.exe\r\n"),
        folder("Windows/"),
        file("Windows/TavoStudio.exe", randomBytes(300 * 1024, 1)),
        file("Windows/Qt6Core.dll", randomBytes(200 * 1024, 2), Stored),
        file("Windows/platforms/qwindows.dll", QByteArray(100 * 1024, 'p')),
        folder("Windows/translations/"),
        file("Windows/Lieder/Gr\xc3\xbc\xc3\x9f" "e \xe6\xad\x8c.txt", "la la la"),
        file("OSX/TavoLive.app/Contents/Info.plist", "<plist/>"),
        file("OSX/TavoLive.app/Contents/MacOS/TavoLive", randomBytes(50 * 1024, 3)),
    };
}

// The text a release's signature covers, written out here from host/README.md.
QByteArray signedText(const QString &version, qint64 size, const QByteArray &sha256Hex)
{
    return "tavo-package-v1\nline=duno6\nversion=" + version.toUtf8() + "\nsize=" + QByteArray::number(size)
        + "\nsha256=" + sha256Hex + '\n';
}

// What the installer leaves at the drive root: the package line it installed from.
const QString recordName = QStringLiteral(".tavo-release.json");

QByteArray recordOf(const QByteArray &document)
{
    const QJsonObject line = QJsonDocument::fromJson(document).object().value(QLatin1String("duno6")).toObject();
    return QJsonDocument(QJsonObject{{"duno6", line}}).toJson(QJsonDocument::Compact);
}

QByteArray documentWith(const QJsonObject &line)
{
    return QJsonDocument(QJsonObject{{"duno5", QJsonObject{{"version", "5.0"}}}, {"duno6", line}}).toJson();
}

const QString versionError = QStringLiteral("Error at downloading\nversion information.");

// Calls act once, the first time condition holds, checking every few milliseconds also
// inside the window's own event processing.
void whenever(QObject *context, std::function<bool()> condition, std::function<void()> act)
{
    auto *timer = new QTimer(context);
    QObject::connect(timer, &QTimer::timeout, context, [timer, condition, act] {
        if (!condition())
            return;
        timer->stop();
        timer->deleteLater();
        act();
    });
    timer->start(5);
}

// The next set-aside the window's installation starts runs afterEachItem on its thread
// after each item: the job is found by its class as the stage becomes Removing, before it
// starts.
void onNextSetAside(MainWindow *window, std::function<void(SetAside *job, int moved)> afterEachItem)
{
    auto *installation = window->findChild<Installation *>();
    QVERIFY(installation);
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = QObject::connect(installation, &Installation::stageChanged, installation,
                                   [installation, afterEachItem, connection](Installation::Stage stage) {
        if (stage != Installation::Stage::Removing)
            return;
        const QList<SetAside *> jobs = installation->findChildren<SetAside *>();
        for (SetAside *job : jobs) {
            if (job->isRunning() || job->isFinished())
                continue;
            job->setAfterEachItem([job, afterEachItem](int moved) { afterEachItem(job, moved); });
            QObject::disconnect(*connection);
            return;
        }
    });
}

// Lets a set-aside waiting at an item go on once a close has been handled.
struct GateAtClose : QObject
{
    QSemaphore gate;
    std::atomic<bool> waiting{false};
    QWidget *window = nullptr;

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Queued: the window's own handling of the close, which stops the installation, comes first.
        if (watched == window && event->type() == QEvent::Close)
            QMetaObject::invokeMethod(this, [this] { gate.release(); }, Qt::QueuedConnection);
        return false;
    }
};


// Files of the previous installation and of the user.
const Tree previousInstallation = {
    {"Autorun.inf", "old"},
    {"Windows/TavoStudio.exe", "old program"},
    {"Windows/old.dll", "old"},
    {"Windows/audio/old.wav", "old"},
    {"Windows/settings.ini", "user settings"},
    {"OSX/TavoLive.app/Contents/old", "old"},
    {"My Songs/a.tav", "user song"},
};
}

class tst_Installation : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void installs_data();
    void installs();
    void startLaunchesAndQuits_data();
    void startLaunchesAndQuits();
    void cancelRemovalThenInstallAgain();
    void cancelExtraction_data();
    void cancelExtraction();
    void lastMomentCancelOfDownload();
    void lastMomentCancelOfExtraction();
    void unusablePackageKeepsInstallation_data();
    void unusablePackageKeepsInstallation();
    void releaseTooLargeForAJournal();
    void conflictsFoundFirst_data();
    void conflictsFoundFirst();
    void anotherStickInItsPlace();
    void closingDuringExtraction();
    void showEventDuringStages();
    void oldFilesReadOnlyOrHeld_data();
    void oldFilesReadOnlyOrHeld();
    void signedRelease_data();
    void signedRelease();
    void driveChecks_data();
    void driveChecks();
    void cancelWhileThePackageOpens();
    void stickCheckedWhileTheWindowGoesOn_data();
    void stickCheckedWhileTheWindowGoesOn();
    void closeDuringStage_data();
    void closeDuringStage();
    void closeWhileNothingRuns();
    void closeInsideTheFolderRemoval();
    void signedPackageIsReused_data();
    void signedPackageIsReused();
    void olderReleaseRefused_data();
    void olderReleaseRefused();

private:
    void serve(const QByteArray &package);
    void openWindow(const QString &status = QStringLiteral("Ready to install."));
    WindowView ui() const { return windowView(*window); }
    // Calls act once, inside startExtraction, right after the task was started.
    void whenExtractionStarts(std::function<void()> act);
    void installAndWait(int timeoutMs = 30000);

    std::unique_ptr<QTemporaryDir> temp;
    QString drive;
    std::unique_ptr<ThreadedServer> server;
    std::unique_ptr<MainWindow> window;
    QList<QPair<QString, QString>> launches;
    bool launchResult = true;
    QList<Volume> volumes;
    std::function<DriveSpace(const QString &)> driveSpace = &InstallerSeams::systemDriveSpace;
    QByteArray hugePackage;
    QByteArray releasePackage; // zipped once: the archive holds the time it was made
    QList<QByteArray> packageKeys; // what the window is built with
    QString identity; // what the stick's volume tells of itself
    std::unique_ptr<QTemporaryDir> settingsDir; // the user's settings, apart from the drive's folder
    QString settingsFile() const { return settingsDir->filePath(QStringLiteral("installer.ini")); }
    TestSigningKey releaseKey;
    TestSigningKey otherKey;
};

void tst_Installation::initTestCase()
{
    runTemporaryFolder();
    // Four entries of 128 MB of zeros: small to send, long enough to write that a
    // cancel or a close reliably finds the task running.
    hugePackage = zipBytes({file("Windows/TavoStudio.exe", "program"), zeros("Windows/big1.dat", 128 << 20),
                            zeros("Windows/big2.dat", 128 << 20), zeros("Windows/big3.dat", 128 << 20),
                            zeros("Windows/big4.dat", 128 << 20)});
    QVERIFY(!hugePackage.isEmpty());
    releasePackage = zipBytes(releaseEntries());
    QString error;
    QVERIFY2(releaseKey.generate(&error) && otherKey.generate(&error), qPrintable(error));
}

void tst_Installation::init()
{
    temp = std::make_unique<QTemporaryDir>(runTemporaryFolder() + QStringLiteral("/tst_installation-XXXXXX"));
    QVERIFY(temp->isValid());
    useTemporaryFolder(temp->path());
    // The drive is a folder inside the temporary one, so writes beside it are seen.
    drive = temp->path() + QStringLiteral("/stick");
    QVERIFY(QDir().mkpath(drive));
    volumes = {folderVolume(drive, QStringLiteral("TAVO STICK"))};
    launches.clear();
    launchResult = true;
    packageKeys.clear();
    identity = QStringLiteral("the stick");
    settingsDir = std::make_unique<QTemporaryDir>(runTemporaryFolder() + QStringLiteral("/tst_installation-settings-XXXXXX"));
    QVERIFY(settingsDir->isValid());
    driveSpace = &InstallerSeams::systemDriveSpace;
    server = std::make_unique<ThreadedServer>();
    QVERIFY(server->start());
    server->setRoute(versionPath, Route::reply(200, versionJson(QStringLiteral("6.1")), "application/json"));
}

void tst_Installation::cleanup()
{
    window.reset();
    server.reset();
    temp.reset();
    settingsDir.reset();
    // The next data function and test make their folders where the run started.
    useTemporaryFolder(runTemporaryFolder());
}

void tst_Installation::serve(const QByteArray &package)
{
    server->setRoute(packagePath, Route::reply(200, package, "application/zip"));
}

void tst_Installation::openWindow(const QString &status)
{
    InstallerSeams seams = isolatedSeams();
    seams.volumes = [this] { return volumes; };
    seams.launch = [this](const QString &program, const QString &directory) {
        launches.append({program, directory});
        return launchResult;
    };
    useServer(&seams, *server);
    seams.packagePublicKeys = packageKeys;
    seams.settingsFile = settingsFile();
    seams.driveSpace = [this](const QString &root) { return driveSpace(root); };
    seams.volumeIdentity = [this](const QString &) { return identity; };
    window = std::make_unique<MainWindow>(seams);
    window->show();
    QTRY_COMPARE(ui().progress_label->text(), status);
}

void tst_Installation::whenExtractionStarts(std::function<void()> act)
{
    auto done = std::make_shared<bool>(false);
    connect(window.get(), &MainWindow::stageChanged, window.get(), [act, done](MainWindow::Stage stage) {
        if (!*done && stage == MainWindow::Stage::Extracting) {
            *done = true;
            act();
        }
    });
}

void tst_Installation::installAndWait(int timeoutMs)
{
    ui().pushButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(ui().pushButton->isEnabled() && ui().pushButton->text() != QLatin1String("Cancel"),
                             timeoutMs);
}

void tst_Installation::installs_data()
{
    QTest::addColumn<bool>("previous");
    QTest::newRow("empty drive") << false;
    QTest::newRow("over a previous installation") << true;
}

void tst_Installation::installs()
{
    QFETCH(bool, previous);
    if (previous)
        QVERIFY(makeFiles(drive, previousInstallation));
    const QList<Entry> entries = releaseEntries();
    serve(zipBytes(entries));
    openWindow();

    installAndWait();
    QCOMPARE(ui().progress_label->text(), QStringLiteral("Installer ready."));
    QCOMPARE(ui().pushButton->text(), QStringLiteral("Start TAVO Studio"));
    QCOMPARE(ui().progressBar->value(), 100);
    QCOMPARE(window->stage(), MainWindow::Stage::Installed);
    // Nothing polls or waits any more.
    const QList<QTimer *> timers = window->findChildren<QTimer *>();
    for (const QTimer *timer : timers)
        QVERIFY(!timer->isActive());

    Tree expected = expectedTree(entries);
    if (previous) {
        // What the removal leaves: the user's files and the emptied folders.
        expected.insert(QStringLiteral("Windows/settings.ini"), "user settings");
        expected.insert(QStringLiteral("My Songs/"), QByteArray());
        expected.insert(QStringLiteral("My Songs/a.tav"), "user song");
    }
    COMPARE_TREES(tree(drive), expected);
    // Nothing lands beside the drive but the downloaded package.
    QCOMPARE(QDir(temp->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             (QStringList{"stick", "temp.zip"}));
}

void tst_Installation::startLaunchesAndQuits_data()
{
    QTest::addColumn<bool>("launchWorks");
    QTest::newRow("started") << true;
    QTest::newRow("cannot start") << false;
}

void tst_Installation::startLaunchesAndQuits()
{
    QFETCH(bool, launchWorks);
    launchResult = launchWorks;
    serve(zipBytes(releaseEntries()));
    openWindow();
    installAndWait();
    QCOMPARE(ui().pushButton->text(), QStringLiteral("Start TAVO Studio"));

    // Started or not, the installer ends.
    QSignalSpy quitSpy(window.get(), &MainWindow::quit);
    ui().pushButton->click();
    QCOMPARE(quitSpy.count(), 1);
    QCOMPARE(launches, (QList<QPair<QString, QString>>{
                           {drive + QStringLiteral("/Windows/TavoStudio.exe"), drive + QStringLiteral("/Windows")}}));
}

void tst_Installation::cancelRemovalThenInstallAgain()
{
    Tree old = previousInstallation;
    for (int i = 0; i < 15; ++i)
        old.insert(QStringLiteral("Windows/f%1.dll").arg(i, 2, 10, QLatin1Char('0')), "old");
    QVERIFY(makeFiles(drive, old));
    serve(zipBytes(releaseEntries()));
    openWindow();

    // The set-aside runs on a thread of its own: the click comes between two of its items,
    // which waits for it, as a click in the middle of a long set-aside does.
    bool queued = false;
    onNextSetAside(window.get(), [this, &queued](SetAside *job, int moved) {
        if (moved != 3)
            return;
        QMetaObject::invokeMethod(
            job,
            [this, &queued] {
                if (!queued && ui().progress_label->text() == QLatin1String("Uninstalling Windows files...")) {
                    queued = true;
                    ui().pushButton->click();
                }
            },
            Qt::BlockingQueuedConnection);
    });
    installAndWait();
    QVERIFY(queued);
    QCOMPARE(ui().progress_label->text(), QStringLiteral("Uninstall aborted"));
    QCOMPARE(ui().pushButton->text(), QStringLiteral("Install"));
    QVERIFY(QFileInfo::exists(drive + QStringLiteral("/Windows/f14.dll")));

    // "Install" again runs the whole sequence from the download.
    queued = true;
    installAndWait();
    QCOMPARE(ui().progress_label->text(), QStringLiteral("Installer ready."));
    QVERIFY(!QFileInfo::exists(drive + QStringLiteral("/Windows/f14.dll")));
    QCOMPARE(server->requestedPaths(), (QStringList{versionPath, packagePath, packagePath}));
}

void tst_Installation::cancelExtraction_data()
{
    QTest::addColumn<bool>("previous");
    QTest::newRow("empty drive") << false;
    QTest::newRow("over a previous installation") << true;
}

// Cancelled while the package is written: none of it stays, and the old installation is
// back as it was.
void tst_Installation::cancelExtraction()
{
    QFETCH(bool, previous);
    if (previous)
        QVERIFY(makeFiles(drive, previousInstallation));
    const Tree before = tree(drive);
    serve(hugePackage);
    openWindow();
    whenExtractionStarts([this] {
        QMetaObject::invokeMethod(ui().pushButton, &QPushButton::click, Qt::QueuedConnection);
    });
    installAndWait(60000);
    QCOMPARE(ui().progress_label->text(), previous ? QStringLiteral("Installer cancelled\nThe previous installation was kept.")
                                                   : QStringLiteral("Installer cancelled"));
    QCOMPARE(ui().pushButton->text(), QStringLiteral("Install"));
    QCOMPARE(window->stage(), MainWindow::Stage::Idle);
    COMPARE_TREES(tree(drive), before);
}

void tst_Installation::lastMomentCancelOfDownload()
{
    serve(zipBytes(releaseEntries()));
    openWindow();
    ui().pushButton->click();
    // Let the whole package arrive while the GUI thread handles nothing, so that the
    // finished reply waits in the queue when Cancel is clicked.
    QElapsedTimer timer;
    timer.start();
    while (!server->requestedPaths().contains(packagePath) && timer.elapsed() < 10000)
        QThread::msleep(10);
    QThread::msleep(500);
    // The whole reply waits in one queued event now, which the cancel's own event
    // processing delivers.
    QCOMPARE(window->stage(), MainWindow::Stage::Downloading);
    ui().pushButton->click(); // "Cancel": the reply finishes inside its event processing
    // The installation goes on, and its own Cancel works: the button is not left dead. The
    // download's end, posted as every job's is, comes just after the click.
    QTRY_VERIFY(window->stage() != MainWindow::Stage::Downloading);
    QVERIFY(window->stage() != MainWindow::Stage::Idle);
    QCOMPARE(ui().pushButton->text(), window->stage() == MainWindow::Stage::Installed ? QStringLiteral("Start TAVO Studio")
                                                                           : QStringLiteral("Cancel"));
    QVERIFY(ui().pushButton->isEnabled());
    QTRY_COMPARE_WITH_TIMEOUT(ui().progress_label->text(), QStringLiteral("Installer ready."), 30000);
    QCOMPARE(ui().pushButton->text(), QStringLiteral("Start TAVO Studio"));
    QVERIFY(ui().pushButton->isEnabled());
    COMPARE_TREES(tree(drive), expectedTree(releaseEntries()));
}

void tst_Installation::lastMomentCancelOfExtraction()
{
    serve(zipBytes(releaseEntries()));
    openWindow();
    whenExtractionStarts([this] {
        // The task ends before the click is handled (the package is small; the GUI thread
        // sleeps well past its last file); the poll sees that in the preamble.
        const QString last = drive + QStringLiteral("/OSX/TavoLive.app/Contents/MacOS/TavoLive");
        QElapsedTimer timer;
        timer.start();
        while (QFileInfo(last).size() < 50 * 1024 && timer.elapsed() < 10000)
            QThread::msleep(5);
        QThread::msleep(500);
        QMetaObject::invokeMethod(ui().pushButton, &QPushButton::click, Qt::QueuedConnection);
    });
    installAndWait();
    QCOMPARE(ui().progress_label->text(), QStringLiteral("Installer ready."));
    QCOMPARE(ui().pushButton->text(), QStringLiteral("Start TAVO Studio"));
    COMPARE_TREES(tree(drive), expectedTree(releaseEntries()));
}

void tst_Installation::unusablePackageKeepsInstallation_data()
{
    QTest::addColumn<QByteArray>("package");
    const QByteArray good = zipBytes(releaseEntries());
    QTest::newRow("not a ZIP") << randomBytes(100000, 9);
    QTest::newRow("truncated") << good.left(good.size() / 2);
    QTest::newRow("entry climbing out") << zipBytes({file("Windows/TavoStudio.exe", "x"), file("../evil.txt", "evil")});
    QTest::newRow("absolute entry") << zipBytes({file("/tmp/evil.txt", "evil")});
    QTest::newRow("empty file") << QByteArray();
}

void tst_Installation::unusablePackageKeepsInstallation()
{
    QFETCH(QByteArray, package);
    QVERIFY(makeFiles(drive, previousInstallation));
    const Tree before = tree(drive);
    serve(package);
    openWindow();
    installAndWait();

    QCOMPARE(ui().progress_label->text(), QStringLiteral("Installer error"));
    QCOMPARE(ui().pushButton->text(), QStringLiteral("Install"));
    QVERIFY(ui().pushButton->isEnabled());
    COMPARE_TREES(tree(drive), before);
    QCOMPARE(QDir(temp->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             (QStringList{"stick", "temp.zip"}));
    QCOMPARE(window->stage(), MainWindow::Stage::Idle);
}

// The window says why a release no journal can hold is not installed, and changes nothing.
void tst_Installation::releaseTooLargeForAJournal()
{
#ifdef Q_OS_WIN
    QSKIP("a path holds 260 characters here: a journal too large would take tens of thousands of files");
#endif
    QVERIFY(makeFiles(drive, previousInstallation));
    const Tree before = tree(drive);
    int files = 0;
    serve(zipBytes(tooManyForAJournal(&files)));
    openWindow();
    installAndWait(120000);

    QCOMPARE(ui().progress_label->text(),
             QStringLiteral("The release has too many files (%1) for the TAVO stick %2 to be installed so that an "
                            "interruption could be put right. Nothing was changed.")
                 .arg(files)
                 .arg(drive));
    QCOMPARE(ui().pushButton->text(), QStringLiteral("Install"));
    COMPARE_TREES(tree(drive), before);
    QCOMPARE(window->stage(), MainWindow::Stage::Idle);
}

void tst_Installation::conflictsFoundFirst_data()
{
    QTest::addColumn<QString>("inTheWay"); // on the stick, relative to it
    QTest::addColumn<bool>("link");        // a link to a folder of the user's, else a file or a folder
    QTest::newRow("a file where the package needs a folder") << "OSX" << false;
    QTest::newRow("a folder where the package has a file") << "Windows/TavoStudio.exe/" << false;
    QTest::newRow("a link on an entry's path") << "Windows/Lieder" << true;
}

// What the package cannot be written over is found before anything moves: the old
// installation stays whole and the window names the path.
void tst_Installation::conflictsFoundFirst()
{
    QFETCH(QString, inTheWay);
    QFETCH(bool, link);
    QVERIFY(makeFiles(drive, previousInstallation));
    const QString path = drive + QLatin1Char('/') + inTheWay;
    if (link) {
#ifndef Q_OS_UNIX
        QSKIP("needs symbolic links; QFile::link makes shortcuts on Windows");
#endif
        QVERIFY(makeFiles(temp->path(), {{"music/song.mp3", "la"}}));
        QVERIFY(QFile::link(temp->path() + QStringLiteral("/music"), path));
    } else if (inTheWay.endsWith(QLatin1Char('/'))) {
        QVERIFY(QFile::remove(path.chopped(1)));
        QVERIFY(makeFiles(drive, {{inTheWay + QStringLiteral("inside.txt"), "x"}}));
    } else {
        QVERIFY(QDir(path).removeRecursively());
        QVERIFY(writeFile(path, "a user's file"));
    }
    const Tree before = tree(drive);
    serve(zipBytes(releaseEntries()));
    openWindow();
    installAndWait();
    const QString shown = QDir::toNativeSeparators(path.endsWith(QLatin1Char('/')) ? path.chopped(1) : path);
    QCOMPARE(ui().progress_label->text(),
             QStringLiteral("%1 is in the way of the installation. Move it away and click Install again.").arg(shown));
    QCOMPARE(ui().pushButton->text(), QStringLiteral("Install"));
    QVERIFY(ui().pushButton->isEnabled());
    COMPARE_TREES(tree(drive), before);
    if (link)
        QVERIFY(QFileInfo::exists(temp->path() + QStringLiteral("/music/song.mp3")));
}

// The stick pulled and another drive at its place before Install: nothing on that drive
// is touched.
void tst_Installation::anotherStickInItsPlace()
{
    QVERIFY(makeFiles(drive, previousInstallation));
    const Tree before = tree(drive);
    serve(zipBytes(releaseEntries()));
    identity = QStringLiteral("volume one");
    openWindow();
    identity = QStringLiteral("volume two");
    installAndWait();
    QCOMPARE(ui().progress_label->text(),
             QStringLiteral("The TAVO stick %1 went away, or another drive took its place; nothing was changed. "
                            "Plug the TAVO stick in and click Install again.")
                 .arg(drive));
    QCOMPARE(ui().pushButton->text(), QStringLiteral("Install"));
    COMPARE_TREES(tree(drive), before);
    // The same stick back: Install goes through.
    identity = QStringLiteral("volume one");
    installAndWait();
    QCOMPARE(ui().progress_label->text(), QStringLiteral("Installer ready."));
}

void tst_Installation::closingDuringExtraction()
{
    QVERIFY(makeFiles(drive, previousInstallation));
    const Tree before = tree(drive);
    serve(hugePackage);
    openWindow();
    bool closed = false;
    whenExtractionStarts([&] {
        QTimer::singleShot(0, this, [&] {
            QCOMPARE(window->stage(), MainWindow::Stage::Extracting);
            window.reset(); // cancels the task and waits for its worker
            closed = true;
        });
    });
    ui().pushButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(closed, 30000);
    // The worker is done and what it wrote undone: the drive is as it was, and stays so.
    COMPARE_TREES(tree(drive), before);
    QTest::qWait(300);
    COMPARE_TREES(tree(drive), before);
}

void tst_Installation::showEventDuringStages()
{
    // A second stick appears while the stages run; the running installation keeps its drive.
    const QString other = temp->path() + QStringLiteral("/other");
    QVERIFY(QDir().mkpath(other));
    server->setRoute(packagePath, Route::slow(hugePackage, 8 * 1024, 20));
    openWindow();

    ui().pushButton->click();
    QTRY_VERIFY(ui().progressBar->value() > 0);
    QCOMPARE(window->stage(), MainWindow::Stage::Downloading);
    volumes = {folderVolume(other, QStringLiteral("TAVO OTHER"))};
    window->hide();
    window->show();
    QCOMPARE(window->stage(), MainWindow::Stage::Downloading);
    QVERIFY(!versionCheckOutstanding(*window));
    QCOMPARE(window->installLocation(), drive);

    bool restored = false;
    whenExtractionStarts([&] {
        QTimer::singleShot(0, this, [&] {
            window->hide();
            window->show();
            restored = true;
        });
    });
    QTRY_VERIFY_WITH_TIMEOUT(ui().progress_label->text() == QLatin1String("Installer ready."), 60000);
    QVERIFY(restored);
    QCOMPARE(window->installLocation(), drive);
    QVERIFY(QFileInfo::exists(drive + QStringLiteral("/Windows/big4.dat")));
    QVERIFY(!QFileInfo::exists(other + QStringLiteral("/Windows")));
    // Neither restore asked for the version again.
    QCOMPARE(server->requestedPaths(), (QStringList{versionPath, packagePath}));
}

void tst_Installation::oldFilesReadOnlyOrHeld_data()
{
    QTest::addColumn<QString>("held"); // held open as a running program holds it; empty: none
    QTest::newRow("read-only, the autorun file also hidden") << "";
    QTest::newRow("read-only program file held open by a running program") << "Windows/TavoStudio.exe";
    // Hidden and system: the listing's default filter would not see it; the package overwrites it.
    QTest::newRow("hidden system file that the package replaces, held") << "Windows/Qt6Core.dll";
}

// On a stick the old files are often read-only, and a TAVO Studio still running holds its
// files: Windows then refuses to delete or replace them. Nothing may be removed while a
// file is held; read-only files of the installation go, the user's stay as they are.
void tst_Installation::oldFilesReadOnlyOrHeld()
{
    QFETCH(QString, held);
    QVERIFY(makeFiles(drive, previousInstallation));
    QVERIFY(makeFiles(drive, {{"Windows/Qt6Core.dll", "old runtime"}}));
    const QFile::Permissions readOnly = QFile::ReadOwner | QFile::ReadUser;
    for (const char *name : {"Autorun.inf", "Windows/TavoStudio.exe", "Windows/old.dll", "Windows/audio/old.wav",
                             "OSX/TavoLive.app/Contents/old", "Windows/settings.ini"})
        QVERIFY(QFile::setPermissions(drive + QLatin1Char('/') + QLatin1String(name), readOnly));
#ifdef Q_OS_WIN
    QVERIFY(SetFileAttributesW(reinterpret_cast<LPCWSTR>(QDir::toNativeSeparators(drive + "/Autorun.inf").utf16()),
                               FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
#endif
    const QList<Entry> entries = releaseEntries();
    serve(zipBytes(entries));
    openWindow();

    if (!held.isEmpty()) {
#ifndef Q_OS_WIN
        QSKIP("here a file held open can still be deleted; the Windows build runs this row under wine");
#else
        if (held.endsWith(QLatin1String(".dll")))
            QVERIFY(SetFileAttributesW(
                reinterpret_cast<LPCWSTR>(QDir::toNativeSeparators(drive + QLatin1Char('/') + held).utf16()),
                FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
#endif
        // Qt opens files on Windows without delete sharing, as a running program holds its image.
        QFile program(drive + QLatin1Char('/') + held);
        QVERIFY(program.open(QIODevice::ReadOnly));
        const Tree before = tree(drive);
        installAndWait();
        QCOMPARE(ui().progress_label->text(), QStringLiteral("Close TAVO Studio and click Install again."));
        QCOMPARE(ui().pushButton->text(), QStringLiteral("Install"));
        COMPARE_TREES(tree(drive), before);
        QCOMPARE(window->stage(), MainWindow::Stage::Idle);
    }

    installAndWait();
    QCOMPARE(ui().progress_label->text(), QStringLiteral("Installer ready."));
    Tree expected = expectedTree(entries);
    expected.insert(QStringLiteral("Windows/settings.ini"), "user settings");
    expected.insert(QStringLiteral("My Songs/"), QByteArray());
    expected.insert(QStringLiteral("My Songs/a.tav"), "user song");
    COMPARE_TREES(tree(drive), expected);
    QVERIFY(!(QFile::permissions(drive + QStringLiteral("/Windows/settings.ini")) & QFile::WriteOwner));
}

void tst_Installation::signedRelease_data()
{
    QTest::addColumn<QList<QByteArray>>("keys");      // compiled in; empty: none
    QTest::addColumn<QByteArray>("document"); // latest.json
    QTest::addColumn<Route>("package");
    QTest::addColumn<QString>("shown");       // progress_label at the end
    QTest::addColumn<QString>("logged");      // the one warning with the reason; empty: none
    QTest::addColumn<bool>("barMoves");       // the bar moves while the package arrives

    const QByteArray package = zipBytes(releaseEntries());
    QVERIFY(!package.isEmpty());
    const qint64 size = package.size();
    const QByteArray hash = QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex();
    QByteArray flipped = package;
    flipped[flipped.size() / 2] = char(flipped.at(flipped.size() / 2) ^ 0x01);
    const QByteArray flippedHash = QCryptographicHash::hash(flipped, QCryptographicHash::Sha256).toHex();

    QString error;
    const auto signature = [&](const TestSigningKey &key, const QString &version, qint64 signedSize,
                               const QByteArray &signedHash) {
        return key.sign(signedText(version, signedSize, signedHash), &error);
    };
    const QByteArray good = signature(releaseKey, QStringLiteral("6.1"), size, hash);
    const auto line = [&](const QByteArray &signatureBytes) {
        return QJsonObject{{"version", "6.1"}, {"notes", "x"}, {"size", QString::number(size)},
                           {"sha256", QString::fromLatin1(hash)},
                           {"signature", QString::fromLatin1(signatureBytes.toBase64())}};
    };
    const auto changed = [&](const char *member, const QJsonValue &value) {
        QJsonObject object = line(good);
        if (value.isUndefined())
            object.remove(QLatin1String(member));
        else
            object.insert(QLatin1String(member), value);
        return documentWith(object);
    };
    const QList<QByteArray> key = {releaseKey.publicKey()};
    const Route whole = Route::reply(200, package, "application/zip");
    const QString installed = QStringLiteral("Installer ready.");
    const QString packageError = QStringLiteral("Installer error");
    const QString downloadError = QStringLiteral("Error at download");
    const QString signatureRefused = QStringLiteral("^version document refused: the signature does not match");
    const QString tooLong = QStringLiteral("^package refused: the host sends more than the signed %1 bytes$").arg(size);

    QTest::newRow("valid") << key << documentWith(line(good)) << whole << installed << QString() << false;
    QTest::newRow("valid, no length: the bar goes by the signed size")
        << key << documentWith(line(good)) << Route::slow(package, 16 * 1024, 5).withoutLength() << installed
        << QString() << true;
    QTest::newRow("signature by another key")
        << key << documentWith(line(signature(otherKey, QStringLiteral("6.1"), size, hash))) << whole << versionError
        << signatureRefused << false;
    QTest::newRow("signature over another version")
        << key << documentWith(line(signature(releaseKey, QStringLiteral("6.2"), size, hash))) << whole
        << versionError << signatureRefused << false;
    QTest::newRow("signature over another size")
        << key << documentWith(line(signature(releaseKey, QStringLiteral("6.1"), size + 1, hash))) << whole
        << versionError << signatureRefused << false;
    QTest::newRow("signature over another hash")
        << key << documentWith(line(signature(releaseKey, QStringLiteral("6.1"), size, flippedHash))) << whole
        << versionError << signatureRefused << false;
    QTest::newRow("flipped byte in the package")
        << key << documentWith(line(good)) << Route::reply(200, flipped) << packageError
        << QStringLiteral("^package refused: its SHA-256 %1 is not the signed %2$").arg(QString::fromLatin1(flippedHash), QString::fromLatin1(hash))
        << false;
    QTest::newRow("package one byte short")
        << key << documentWith(line(good)) << Route::reply(200, package.chopped(1)) << packageError
        << QStringLiteral("^package refused: %1 bytes arrived, the signed size is %2$").arg(size - 1).arg(size) << false;
    QTest::newRow("package one byte long")
        << key << documentWith(line(good)) << Route::reply(200, package + 'x') << downloadError << tooLong << false;
    QTest::newRow("package one byte long, no length")
        << key << documentWith(line(good)) << Route::reply(200, package + 'x').withoutLength() << downloadError
        << tooLong << false;
    QTest::newRow("endless package")
        << key << documentWith(line(good)) << Route::endless(package) << downloadError << tooLong << false;

    const char *const members[] = {"version", "size", "sha256", "signature"};
    for (const char *member : members) {
        QTest::addRow("%s missing", member) << key << changed(member, QJsonValue::Undefined) << whole << versionError
                                            << QStringLiteral("^version document refused: member \"%1\" is missing$").arg(QLatin1String(member)) << false;
    }
    const QString notString = QStringLiteral("^version document refused: member \"%1\" is not a string$");
    QTest::newRow("version a number") << key << changed("version", 6.1) << whole << versionError << notString.arg("version") << false;
    QTest::newRow("size a number") << key << changed("size", double(size)) << whole << versionError << notString.arg("size") << false;
    QTest::newRow("sha256 an array") << key << changed("sha256", QJsonArray{QString::fromLatin1(hash)}) << whole
                                     << versionError << notString.arg("sha256") << false;
    QTest::newRow("signature null") << key << changed("signature", QJsonValue::Null) << whole << versionError
                                    << notString.arg("signature") << false;
    QTest::newRow("size not digits") << key << changed("size", QString::number(size) + QStringLiteral(" bytes")) << whole
                                     << versionError << QStringLiteral("^version document refused: member \"size\" is not a number of bytes$") << false;
    QByteArray notHex = hash;
    notHex[10] = 'g';
    const QString badHash = QStringLiteral("^version document refused: member \"sha256\" is not 64 lower-case hexadecimal digits$");
    QTest::newRow("sha256 not hex") << key << changed("sha256", QString::fromLatin1(notHex)) << whole << versionError << badHash << false;
    QTest::newRow("sha256 of 31 bytes") << key << changed("sha256", QString::fromLatin1(hash.left(62))) << whole
                                        << versionError << badHash << false;
    QByteArray notBase64 = good.toBase64();
    notBase64[5] = '*';
    QTest::newRow("signature not base64") << key << changed("signature", QString::fromLatin1(notBase64)) << whole
                                          << versionError << QStringLiteral("^version document refused: member \"signature\" is not base64$") << false;
    QTest::newRow("signature of 63 bytes") << key << changed("signature", QString::fromLatin1(good.left(63).toBase64())) << whole
                                           << versionError << QStringLiteral("^version document refused: member \"signature\" is 63 bytes, not 64$") << false;

    // Without a key the installer does as before: the members are not looked at.
    QTest::newRow("key not compiled in, no signed members")
        << QList<QByteArray>() << versionJson(QStringLiteral("6.1")) << whole << installed << QString() << false;
    QTest::newRow("key not compiled in, signature by another key")
        << QList<QByteArray>() << documentWith(line(signature(otherKey, QStringLiteral("6.1"), size, hash))) << whole
        << installed << QString() << false;

    // While the publisher changes keys, installers carry both; one with the old key only
    // refuses what the new one signed.
    const QList<QByteArray> bothKeys = {releaseKey.publicKey(), otherKey.publicKey()};
    QTest::newRow("keys A and B, signed with A") << bothKeys << documentWith(line(good)) << whole << installed
                                                 << QString() << false;
    QTest::newRow("keys A and B, signed with B")
        << bothKeys << documentWith(line(signature(otherKey, QStringLiteral("6.1"), size, hash))) << whole
        << installed << QString() << false;
    QTest::newRow("key B only, signed with A")
        << QList<QByteArray>{otherKey.publicKey()} << documentWith(line(good)) << whole << versionError
        << signatureRefused << false;

    // The serial is covered by the signature of a tavo-package-v2 document.
    const auto lineV2 = [&](const QJsonValue &serial, qint64 signedSerial) {
        QJsonObject object = line(releaseKey.sign(signedTextV2(signedSerial, QStringLiteral("6.1"), size, hash), &error));
        object.insert(QLatin1String("serial"), serial);
        return documentWith(object);
    };
    QTest::newRow("v2") << key << lineV2(QStringLiteral("12"), 12) << whole << installed << QString() << false;
    QTest::newRow("v2, signature over another serial")
        << key << lineV2(QStringLiteral("12"), 13) << whole << versionError << signatureRefused << false;
    QTest::newRow("v2, serial a number") << key << lineV2(12, 12) << whole << versionError << notString.arg("serial")
                                         << false;
    QTest::newRow("v2, serial with a leading zero")
        << key << lineV2(QStringLiteral("012"), 12) << whole << versionError
        << QStringLiteral("^version document refused: member \"serial\" is not a number$") << false;
    QTest::newRow("v1 signature with a serial added")
        << key << changed("serial", QStringLiteral("0")) << whole << versionError << signatureRefused << false;

    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void tst_Installation::signedRelease()
{
    QFETCH(QList<QByteArray>, keys);
    QFETCH(QByteArray, document);
    QFETCH(Route, package);
    QFETCH(QString, shown);
    QFETCH(QString, logged);
    QFETCH(bool, barMoves);
    const bool documentRefused = shown == versionError;
    const bool installs = shown == QLatin1String("Installer ready.");

    QVERIFY(makeFiles(drive, previousInstallation));
    const Tree before = tree(drive);
    server->setRoute(versionPath, Route::reply(200, document, "application/json"));
    server->setRoute(packagePath, package);
    // The reason is logged once per refusal, and nothing else is refused.
    for (int i = 0; i < (documentRefused ? 2 : 1) && !logged.isEmpty(); ++i)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(logged));
    QTest::failOnWarning(QRegularExpression(QStringLiteral("refused")));

    packageKeys = keys;
    openWindow(documentRefused ? versionError : QStringLiteral("Ready to install."));
    int barWhileDownloading = 0;
    connect(ui().progressBar, &QProgressBar::valueChanged, window.get(), [&](int value) {
        if (ui().progress_label->text() == QLatin1String("Downloading...") && value < 100)
            barWhileDownloading = qMax(barWhileDownloading, value);
    });
    installAndWait();
    if (documentRefused) {
        // "Install" asks for the version again instead of fetching what no signature names.
        QTRY_COMPARE(server->requestedPaths(), (QStringList{versionPath, versionPath}));
        QTRY_VERIFY(!versionCheckOutstanding(*window));
        QCOMPARE(shownVersion(*window), QString());
    } else {
        QCOMPARE(server->requestedPaths(), (QStringList{versionPath, packagePath}));
    }

    QCOMPARE(ui().progress_label->text(), shown);
    QCOMPARE(ui().pushButton->text(), installs ? QStringLiteral("Start TAVO Studio") : QStringLiteral("Install"));
    QVERIFY(ui().pushButton->isEnabled());
    QCOMPARE(window->stage(), installs ? MainWindow::Stage::Installed : MainWindow::Stage::Idle);
    if (barMoves)
        QVERIFY2(barWhileDownloading > 0, "the bar stayed at 0 while the package arrived");
    const QStringList beside = QDir(temp->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    if (installs) {
        Tree expected = expectedTree(releaseEntries());
        expected.insert(QStringLiteral("Windows/settings.ini"), "user settings");
        expected.insert(QStringLiteral("My Songs/"), QByteArray());
        expected.insert(QStringLiteral("My Songs/a.tav"), "user song");
        // Only a build with a key checks the record, so only one writes it.
        if (!keys.isEmpty())
            expected.insert(recordName, recordOf(document));
        COMPARE_TREES(tree(drive), expected);
        // With a key the package is kept with its signed release, for a later start.
        const QStringList kept = keys.isEmpty() ? QStringList{"stick", "temp.zip"}
                                                : QStringList{"stick", "temp.zip", "temp.zip.release.json"};
        QCOMPARE(beside, kept);
    } else {
        COMPARE_TREES(tree(drive), before);
        QCOMPARE(beside, QStringList{"stick"});
    }
}

namespace {

#ifdef TAVO_TEST_XCB
// What a window manager sends when the user clicks the window's close button.
bool sendCloseButtonMessage(QWidget *window)
{
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11)
        return false;
    xcb_connection_t *connection = x11->connection();
    const auto atom = [connection](const char *name) {
        xcb_intern_atom_reply_t *reply =
            xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t result = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(reply);
        return result;
    };
    xcb_client_message_event_t event = {};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = xcb_window_t(window->winId());
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection, 0, event.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&event));
    xcb_flush(connection);
    return true;
}
#endif

// What the window holds at the moment it goes away.
struct StateAtClose : QObject
{
    bool seen = false;
    MainWindow::Stage stage = MainWindow::Stage::Idle;
    QString status;
    MainWindow *window = nullptr;

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == window && event->type() == QEvent::Hide && !seen) {
            seen = true;
            stage = window->stage();
            status = windowView(*window).progress_label->text();
        }
        return false;
    }
};

} // namespace


void tst_Installation::driveChecks_data()
{
    QTest::addColumn<qint64>("available");
    QTest::addColumn<qint64>("unit");
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<QString>("root"); // "there", "gone" or "file"
    QTest::addColumn<QString>("refusal"); // empty: installs

    // The release takes 174 units of 4 KiB (its files rounded up, its 8 folders), 34 of
    // 32 KiB, and 1 MiB is kept free besides; the removal frees 5 files of one unit each.
    const qint64 fits = 174 * 4096 + 1048576 - 5 * 4096;
    QTest::newRow("room") << qint64(100) * 1000 * 1000 << qint64(4096) << false << "there" << "";
    QTest::newRow("a stick too small")
        << qint64(200 * 1024) << qint64(4096) << false << "there" << "needs 2 MB more free space";
    QTest::newRow("room once the removal has freed its files") << fits << qint64(4096) << false << "there" << "";
    QTest::newRow("a byte short") << fits - 1 << qint64(4096) << false << "there" << "needs 1 MB more free space";
    QTest::newRow("4 KiB clusters") << qint64(1900000) << qint64(4096) << false << "there" << "";
    QTest::newRow("clusters unknown: 32 KiB assumed")
        << qint64(1900000) << qint64(-1) << false << "there" << "needs 1 MB more free space";
    QTest::newRow("free space unknown") << qint64(-1) << qint64(-1) << false << "there" << "";
    QTest::newRow("write-protected") << qint64(100) * 1000 * 1000 << qint64(4096) << true << "there"
                                     << "is write-protected";
    QTest::newRow("the stick went away") << qint64(-1) << qint64(-1) << false << "gone" << "cannot be found";
    QTest::newRow("a file where the stick was") << qint64(-1) << qint64(-1) << false << "file" << "is not a folder";
}

void tst_Installation::driveChecks()
{
    QFETCH(qint64, available);
    QFETCH(qint64, unit);
    QFETCH(bool, readOnly);
    QFETCH(QString, root);
    QFETCH(QString, refusal);
    QVERIFY(makeFiles(drive, previousInstallation));
    driveSpace = [=](const QString &) {
        DriveSpace space;
        space.bytesAvailable = available;
        space.allocationUnit = unit;
        space.readOnly = readOnly;
        return space;
    };
    serve(zipBytes(releaseEntries()));
    openWindow();
    // Gone after the window found it: unmounted, or pulled out.
    if (root != QLatin1String("there"))
        QVERIFY(QDir(drive).removeRecursively());
    if (root == QLatin1String("file"))
        QVERIFY(writeFile(drive, "not a folder"));
    const Tree before = root == QLatin1String("there") ? tree(drive) : Tree();

    installAndWait();
    if (refusal.isEmpty()) {
        QCOMPARE(ui().progress_label->text(), QStringLiteral("Installer ready."));
        return;
    }
    QVERIFY2(ui().progress_label->text().contains(refusal), qPrintable(ui().progress_label->text()));
    QVERIFY(ui().progress_label->text().contains(drive));
    QCOMPARE(ui().pushButton->text(), QStringLiteral("Install"));
    QVERIFY(ui().pushButton->isEnabled());
    QCOMPARE(window->stage(), MainWindow::Stage::Idle);
    if (root == QLatin1String("there"))
        COMPARE_TREES(tree(drive), before);
    else if (root == QLatin1String("gone"))
        QVERIFY(!QFileInfo::exists(drive));
    else
        QVERIFY(QFileInfo(drive).isFile());
}

void tst_Installation::cancelWhileThePackageOpens()
{
    QVERIFY(makeFiles(drive, previousInstallation));
    const Tree before = tree(drive);
    serve(zipBytes(releaseEntries()));
    openWindow();
    // The package's directory cannot be read while the pool is busy; the window still
    // handles the click meanwhile.
    BusyPool pool;
    QVERIFY(pool.busy);
    whenever(window.get(), [this] { return window->stage() == MainWindow::Stage::Opening; }, [this] {
        QCOMPARE(ui().progress_label->text(), QStringLiteral("Download ready."));
        ui().pushButton->click();
    });
    installAndWait();
    pool.free();
    QCOMPARE(ui().progress_label->text(), QStringLiteral("Installer cancelled"));
    QCOMPARE(ui().pushButton->text(), QStringLiteral("Install"));
    QCOMPARE(window->stage(), MainWindow::Stage::Idle);
    COMPARE_TREES(tree(drive), before);
}

void tst_Installation::stickCheckedWhileTheWindowGoesOn_data()
{
    QTest::addColumn<QString>("how"); // what the user does while the stick is checked
    QTest::addColumn<QString>("outcome");
    QTest::newRow("nothing") << "" << "Installer ready.";
    QTest::newRow("Cancel") << "cancel" << "Installer cancelled";
    QTest::newRow("close") << "close" << "Installer cancelled";
}

// The checks before the removal look at every path of the package on the stick, which on
// a slow stick takes long: the window repaints and takes a Cancel or a close meanwhile.
void tst_Installation::stickCheckedWhileTheWindowGoesOn()
{
    QFETCH(QString, how);
    QFETCH(QString, outcome);
    QVERIFY(makeFiles(drive, previousInstallation));
    const Tree before = tree(drive);
    serve(zipBytes(releaseEntries()));
    openWindow();

    // A stick that is slow to say how much room it has: its answer waits for the test.
    auto asked = std::make_shared<std::atomic<bool>>(false);
    auto answer = std::make_shared<QSemaphore>();
    auto waitedOut = std::make_shared<std::atomic<bool>>(false);
    driveSpace = [asked, answer, waitedOut](const QString &root) {
        asked->store(true);
        if (!answer->tryAcquire(1, 5000))
            waitedOut->store(true);
        return InstallerSeams::systemDriveSpace(root);
    };
    StateAtClose atClose;
    atClose.window = window.get();
    window->installEventFilter(&atClose);
    int ticks = 0;
    bool acted = false;
    bool closedAtOnce = true;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, this, [&] {
        if (!asked->load())
            return;
        if (++ticks < 5 || acted)
            return;
        // Five ticks while the stick is asked: the window went on.
        acted = true;
        QCOMPARE(window->stage(), MainWindow::Stage::Opening);
        QCOMPARE(ui().pushButton->text(), QStringLiteral("Cancel"));
        if (how == QLatin1String("cancel"))
            ui().pushButton->click();
        else if (how == QLatin1String("close"))
            closedAtOnce = window->close();
        answer->release(100);
    });
    ticker.start(10);
    ui().pushButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(acted, 20000);
    QVERIFY2(!waitedOut->load(), "the window stood still while the stick was asked");
    if (how == QLatin1String("close")) {
        QTRY_VERIFY_WITH_TIMEOUT(atClose.seen, 20000);
        QVERIFY(!closedAtOnce);
        QCOMPARE(atClose.status, outcome);
        QCOMPARE(atClose.stage, MainWindow::Stage::Idle);
        COMPARE_TREES(tree(drive), before);
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(ui().pushButton->isEnabled() && ui().pushButton->text() != QLatin1String("Cancel"),
                             20000);
    QCOMPARE(ui().progress_label->text(), outcome);
    if (how.isEmpty())
        return;
    QCOMPARE(window->stage(), MainWindow::Stage::Idle);
    COMPARE_TREES(tree(drive), before);
    // The package was closed: the next Install uses it and goes through.
    installAndWait();
    QCOMPARE(ui().progress_label->text(), QStringLiteral("Installer ready."));
}

void tst_Installation::closeDuringStage_data()
{
    QTest::addColumn<QString>("stage");
    QTest::addColumn<bool>("closeButton"); // the window manager's close, not QWidget::close()
    QTest::addColumn<QString>("outcome");
    for (bool closeButton : {false, true}) {
        const char *how = closeButton ? " by the close button" : "";
        QTest::addRow("download%s", how) << "download" << closeButton << "Download aborted";
        QTest::addRow("opening the package%s", how) << "opening" << closeButton << "Installer cancelled";
        QTest::addRow("removal%s", how) << "removal" << closeButton << "Uninstall aborted";
        QTest::addRow("extraction%s", how) << "extraction" << closeButton
                                            << "Installer cancelled\nThe previous installation was kept.";
    }
}

void tst_Installation::closeDuringStage()
{
    QFETCH(QString, stage);
    QFETCH(bool, closeButton);
    QFETCH(QString, outcome);
#ifdef TAVO_TEST_XCB
    if (closeButton && QGuiApplication::platformName() != QLatin1String("xcb"))
        QSKIP("the close button needs an X display (the xcb run of this test)");
#else
    if (closeButton)
        QSKIP("the close button needs an X display (the xcb run of this test)");
#endif
    Tree old = previousInstallation;
    for (int i = 0; i < 200; ++i)
        old.insert(QStringLiteral("Windows/f%1.dll").arg(i, 3, 10, QLatin1Char('0')), "old");
    QVERIFY(makeFiles(drive, old));
    const Tree before = tree(drive);
    if (stage == QLatin1String("download"))
        server->setRoute(packagePath, Route::slow(hugePackage, 8 * 1024, 20));
    else
        serve(stage == QLatin1String("extraction") ? hugePackage : zipBytes(releaseEntries()));
    openWindow();

    StateAtClose atClose;
    atClose.window = window.get();
    window->installEventFilter(&atClose);
    // The set-aside, on its own thread, waits at its tenth item until the close has been
    // handled: the close comes in the middle of it, however fast the stick is.
    GateAtClose atGate;
    atGate.window = window.get();
    window->installEventFilter(&atGate);
    if (stage == QLatin1String("removal")) {
        onNextSetAside(window.get(), [&atGate](SetAside *, int moved) {
            if (moved != 10)
                return;
            atGate.waiting.store(true);
            atGate.gate.tryAcquire(1, 60000);
        });
    }
    std::unique_ptr<BusyPool> pool;
    if (stage == QLatin1String("opening")) {
        pool = std::make_unique<BusyPool>();
        QVERIFY(pool->busy);
    }
    std::function<bool()> running;
    if (stage == QLatin1String("download"))
        running = [this] { return window->stage() == MainWindow::Stage::Downloading && ui().progressBar->value() > 0; };
    else if (stage == QLatin1String("opening"))
        running = [this] { return window->stage() == MainWindow::Stage::Opening; };
    else if (stage == QLatin1String("removal"))
        running = [this, &atGate] {
            return window->stage() == MainWindow::Stage::Removing && ui().progressBar->value() > 2
                && atGate.waiting.load();
        };
    else
        running = [this] {
            return window->stage() == MainWindow::Stage::Extracting
                && ui().progress_label->text() == QLatin1String("Installing...") && ui().progressBar->value() > 0;
        };

    bool closedAtOnce = true;
    bool asked = false;
    whenever(window.get(), running, [&] {
        asked = true;
#ifdef TAVO_TEST_XCB
        if (closeButton) {
            closedAtOnce = false;
            QVERIFY(sendCloseButtonMessage(window.get()));
            return;
        }
#endif
        closedAtOnce = window->close();
    });
    ui().pushButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(asked, 60000);
    if (pool)
        pool->free();
    QTRY_VERIFY_WITH_TIMEOUT(atClose.seen, 60000);

    QVERIFY(!closedAtOnce);
    // The window went away only once the stage had stopped: nothing half done.
    QCOMPARE(atClose.status, outcome);
    QCOMPARE(atClose.stage, MainWindow::Stage::Idle);
    QVERIFY(!window->isVisible());
    // Nothing goes on writing after the close, and no pending file stays.
    const Tree after = tree(drive);
    QTest::qWait(300);
    COMPARE_TREES(tree(drive), after);
    for (auto it = after.begin(); it != after.end(); ++it)
        QVERIFY2(!it.key().contains(QLatin1String(".ck")), qPrintable(it.key()));
    // Whatever stage the close came in, the old installation is there as it was.
    COMPARE_TREES(after, before);
}

void tst_Installation::closeWhileNothingRuns()
{
    serve(zipBytes(releaseEntries()));
    openWindow();
    QVERIFY(window->close());
    QVERIFY(!window->isVisible());
}

// A Cancel handled while a runtime folder is being deleted: the removal goes on to its
// next cancel point, and until then the stick is still being written. A close in that
// time waits, and a restored window searches no drive and checks no version.
void tst_Installation::closeInsideTheFolderRemoval()
{
    Tree old = previousInstallation;
    const int count = 5000;
    for (int i = 0; i < count; ++i)
        old.insert(QStringLiteral("Windows/audio/a%1.wav").arg(i, 4, 10, QLatin1Char('0')), "old");
    QVERIFY(makeFiles(drive, old));
    const QString audio = drive + QStringLiteral("/Windows/audio");
    // Room unknown: the old installation is deleted first, not set aside.
    driveSpace = [](const QString &) { return DriveSpace(); };
    serve(zipBytes(releaseEntries()));
    openWindow();

    bool acted = false;
    bool closedAtOnce = true;
    bool visibleAfterClose = false;
    bool folderWhileClosing = false;
    bool checkAfterShow = true;
    whenever(
        window.get(),
        [&] {
            if (ui().progress_label->text() != QLatin1String("Uninstalling Windows files..."))
                return false;
            const qsizetype left = QDir(audio).entryList(QDir::Files).size();
            return left > 0 && left < count;
        },
        [&] {
            acted = true;
            ui().pushButton->click(); // "Cancel", handled inside the folder's deletion
            closedAtOnce = window->close();
            visibleAfterClose = window->isVisible();
            folderWhileClosing = QDir(audio).exists();
            window->hide();
            window->show();
            checkAfterShow = versionCheckOutstanding(*window);
        });
    ui().pushButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(acted, 30000);
    QVERIFY(folderWhileClosing);
    QVERIFY(!closedAtOnce);
    QVERIFY(visibleAfterClose);
    QVERIFY(!checkAfterShow);
    // The window closes once the removal has stopped, at its next cancel point.
    QTRY_VERIFY_WITH_TIMEOUT(!window->isVisible(), 30000);
    QCOMPARE(window->stage(), MainWindow::Stage::Idle);
    QCOMPARE(ui().progress_label->text(), QStringLiteral("Uninstall aborted"));
    QCOMPARE(server->requestedPaths(), (QStringList{versionPath, packagePath}));
    // Stopped after the folder, before the macOS bundle.
    QVERIFY(!QFileInfo::exists(audio));
    QVERIFY(QFileInfo::exists(drive + QStringLiteral("/OSX/TavoLive.app/Contents/old")));
}

void tst_Installation::signedPackageIsReused_data()
{
    QTest::addColumn<QString>("meanwhile"); // what happens to the kept package between the two Installs
    QTest::addColumn<bool>("downloadedAgain");
    QTest::addColumn<bool>("restarted"); // the second Install in a new start of the installer
    for (const bool restarted : {false, true}) {
        const char *when = restarted ? ", after a restart" : "";
        QTest::addRow("kept as it was%s", when) << "nothing" << false << restarted;
        QTest::addRow("a byte changed%s", when) << "flip" << true << restarted;
        QTest::addRow("cut short%s", when) << "truncate" << true << restarted;
        QTest::addRow("removed%s", when) << "remove" << true << restarted;
    }
}

// An installation that stopped after the download (here: no room on the stick) leaves the
// signed package in the temporary folder; the next Install checks it and uses it.
void tst_Installation::signedPackageIsReused()
{
    QFETCH(QString, meanwhile);
    QFETCH(bool, downloadedAgain);
    QFETCH(bool, restarted);
    const QByteArray package = zipBytes(releaseEntries());
    const QByteArray hash = QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex();
    QString error;
    const QByteArray signature = releaseKey.sign(signedText(QStringLiteral("6.1"), package.size(), hash), &error);
    QVERIFY2(!signature.isEmpty(), qPrintable(error));
    const QByteArray document = documentWith(QJsonObject{
        {"version", "6.1"}, {"size", QString::number(package.size())}, {"sha256", QString::fromLatin1(hash)},
        {"signature", QString::fromLatin1(signature.toBase64())}});
    server->setRoute(versionPath, Route::reply(200, document, "application/json"));
    serve(package);
    packageKeys = {releaseKey.publicKey()};
    bool room = false;
    driveSpace = [&room](const QString &) {
        DriveSpace space;
        space.bytesAvailable = room ? qint64(100) * 1000 * 1000 : 1024;
        space.allocationUnit = 4096;
        return space;
    };
    openWindow();
    installAndWait();
    QVERIFY2(ui().progress_label->text().contains(QLatin1String("more free space")),
             qPrintable(ui().progress_label->text()));
    const QString kept = temp->path() + QStringLiteral("/temp.zip");
    QCOMPARE(QFileInfo(kept).size(), package.size());

    if (meanwhile == QLatin1String("flip")) {
        QFile file(kept);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.seek(package.size() / 2));
        QVERIFY(file.putChar(char(package.at(package.size() / 2) ^ 0x20)));
    } else if (meanwhile == QLatin1String("truncate")) {
        QVERIFY(QFile::resize(kept, package.size() - 1));
    } else if (meanwhile == QLatin1String("remove")) {
        QVERIFY(QFile::remove(kept));
    }
    if (meanwhile == QLatin1String("flip") || meanwhile == QLatin1String("truncate"))
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^package refused: ")));
    room = true;
    if (restarted) {
        window.reset();
        openWindow();
    }
    installAndWait();
    QCOMPARE(ui().progress_label->text(), QStringLiteral("Installer ready."));
    QCOMPARE(server->requestedPaths().count(packagePath), downloadedAgain ? 2 : 1);
    Tree expected = expectedTree(releaseEntries());
    expected.insert(recordName, recordOf(document));
    COMPARE_TREES(tree(drive), expected);
}

// The release on the stick and the highest one this user has seen: a document with a lower
// serial is refused before anything is downloaded and leaves the stick as it was.
void tst_Installation::olderReleaseRefused_data()
{
    QTest::addColumn<bool>("keyBuiltIn");
    QTest::addColumn<QByteArray>("record");       // on the stick before; empty: none
    QTest::addColumn<qint64>("seenSerial");       // highest seen before; 0: none
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("logged");          // twice: at the version check and at Install
    QTest::addColumn<qint64>("seenAfter");

    const QByteArray package = releasePackage;
    const QString size = QString::number(package.size());
    const QByteArray hash = QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex();
    QString error;
    // serial -1: a v1 document
    const auto signedDocument = [&](const TestSigningKey &key, qint64 serial, const QString &version) {
        const QByteArray text = serial < 0 ? signedText(version, package.size(), hash)
                                           : signedTextV2(serial, version, package.size(), hash);
        QJsonObject line{{"version", version}, {"size", size}, {"sha256", QString::fromLatin1(hash)},
                         {"signature", QString::fromLatin1(key.sign(text, &error).toBase64())}};
        if (serial >= 0)
            line.insert(QLatin1String("serial"), QString::number(serial));
        return documentWith(line);
    };
    const auto record = [&](qint64 serial, const QString &version) {
        return recordOf(signedDocument(releaseKey, serial, version));
    };
    const QByteArray offered = signedDocument(releaseKey, 4, QStringLiteral("6.1"));
    const QString installed = QStringLiteral("Installer ready.");
    const QString belowStick = QStringLiteral("^version document refused: serial %1 is below the stick's %2$");

    QTest::newRow("below the stick's record")
        << true << record(5, QStringLiteral("6.2")) << qint64(0) << offered
        << QStringLiteral("The host offers 6.1, older than\nthe 6.2 on the stick. Nothing was changed.")
        << belowStick.arg(4).arg(5) << qint64(0);
    QTest::newRow("below the highest seen")
        << true << QByteArray() << qint64(5) << offered
        << QStringLiteral("The host offers 6.1, older than\nthe 6.2 it offered before. Nothing was changed.\nPlease try again later.")
        << QStringLiteral("^version document refused: serial 4 is below 5 seen before$") << qint64(5);
    // An older document that is not signed by a built-in key is no stale host but a wrong
    // one: the version error, not the message to try again later.
    QJsonObject unsignedLine = QJsonDocument::fromJson(offered).object().value(QLatin1String("duno6")).toObject();
    unsignedLine.remove(QLatin1String("signature"));
    QTest::newRow("below the highest seen, signed by no built-in key")
        << true << QByteArray() << qint64(5) << signedDocument(otherKey, 4, QStringLiteral("6.1")) << versionError
        << QStringLiteral("^version document refused: the signature does not match") << qint64(5);
    QTest::newRow("below the highest seen, not signed")
        << true << QByteArray() << qint64(5) << documentWith(unsignedLine) << versionError
        << QStringLiteral("^version document refused: member \"signature\" is missing$") << qint64(5);
    QTest::newRow("equal to the stick's record") << true << record(4, QStringLiteral("6.1")) << qint64(0) << offered
                                                 << installed << QString() << qint64(4);
    QTest::newRow("equal to the highest seen") << true << QByteArray() << qint64(4) << offered << installed
                                               << QString() << qint64(4);
    QTest::newRow("above both") << true << record(3, QStringLiteral("6.0")) << qint64(2) << offered << installed
                                << QString() << qint64(4);
    QTest::newRow("record with a bad signature")
        << true << recordOf(signedDocument(otherKey, 9, QStringLiteral("7.0"))) << qint64(0) << offered << installed
        << QStringLiteral("^release record on the stick ignored: the signature does not match") << qint64(4);
    QTest::newRow("record that is not JSON") << true << QByteArray("{\"duno6\": ") << qint64(0) << offered << installed
                                             << QStringLiteral("^release record on the stick ignored: member \"version\" is missing$")
                                             << qint64(4);
    QTest::newRow("v1 document, nothing before")
        << true << QByteArray() << qint64(0) << signedDocument(releaseKey, -1, QStringLiteral("6.1")) << installed
        << QString() << qint64(0);
    QTest::newRow("v1 document below a v2 record")
        << true << record(1, QStringLiteral("6.0")) << qint64(0) << signedDocument(releaseKey, -1, QStringLiteral("6.1"))
        << QStringLiteral("The host offers 6.1, older than\nthe 6.0 on the stick. Nothing was changed.")
        << belowStick.arg(0).arg(1) << qint64(0);
    QTest::newRow("v2 document over a v1 record") << true << record(-1, QStringLiteral("6.0")) << qint64(0) << offered
                                                  << installed << QString() << qint64(4);
    // A build without a key checks nothing, and leaves the record as it found it.
    QTest::newRow("no key, below the stick's record") << false << record(5, QStringLiteral("6.2")) << qint64(5)
                                                      << offered << installed << QString() << qint64(5);
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void tst_Installation::olderReleaseRefused()
{
    QFETCH(bool, keyBuiltIn);
    QFETCH(QByteArray, record);
    QFETCH(qint64, seenSerial);
    QFETCH(QByteArray, document);
    QFETCH(QString, shown);
    QFETCH(QString, logged);
    QFETCH(qint64, seenAfter);
    const bool installs = shown == QLatin1String("Installer ready.");

    QVERIFY(makeFiles(drive, previousInstallation));
    if (!record.isEmpty())
        QVERIFY(makeFiles(drive, {{recordName, record}}));
    const Tree before = tree(drive);
    QString host;
    server->call([&] { host = server->server->hostAndPort(); });
    const QString group = QStringLiteral("releases/") + QString::fromLatin1(QUrl::toPercentEncoding(host));
    if (seenSerial > 0) {
        QSettings settings(settingsFile(), QSettings::IniFormat);
        settings.setValue(group + QStringLiteral("/serial"), seenSerial);
        settings.setValue(group + QStringLiteral("/version"), QStringLiteral("6.2"));
    }
    server->setRoute(versionPath, Route::reply(200, document, "application/json"));
    serve(releasePackage);
    for (int i = 0; i < 2 && !logged.isEmpty(); ++i)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(logged));
    if (keyBuiltIn)
        packageKeys = {releaseKey.publicKey()};

    openWindow(installs ? QStringLiteral("Ready to install.") : shown);
    installAndWait();
    const bool documentRefused = shown == versionError;
    if (documentRefused) {
        // "Install" asks for the version again, and it is refused again.
        QTRY_COMPARE(server->requestedPaths(), (QStringList{versionPath, versionPath}));
        QTRY_VERIFY(!versionCheckOutstanding(*window));
    } else {
        QCOMPARE(server->requestedPaths(), installs ? (QStringList{versionPath, packagePath}) : QStringList{versionPath});
    }
    QCOMPARE(ui().progress_label->text(), shown);
    if (installs) {
        Tree expected = expectedTree(releaseEntries());
        expected.insert(QStringLiteral("Windows/settings.ini"), "user settings");
        expected.insert(QStringLiteral("My Songs/"), QByteArray());
        expected.insert(QStringLiteral("My Songs/a.tav"), "user song");
        if (keyBuiltIn)
            expected.insert(recordName, recordOf(document));
        else if (!record.isEmpty())
            expected.insert(recordName, record);
        COMPARE_TREES(tree(drive), expected);
    } else {
        COMPARE_TREES(tree(drive), before);
        QCOMPARE(QDir(temp->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{"stick"});
    }
    QSettings settings(settingsFile(), QSettings::IniFormat);
    QCOMPARE(settings.value(group + QStringLiteral("/serial"), 0).toLongLong(), seenAfter);
}

QTEST_MAIN(tst_Installation)
#include "tst_installation.moc"
