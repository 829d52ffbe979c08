// The stick as outside input: anyone can label a stick "TAVO", so nothing it holds (its
// journal, its release record, links on it, names in another case) may reach outside the
// installation or stop the installer. Through the real window and its jobs.
#include "windowtest.h"

#include "previousinstallation.h"
#include "releaserecord.h"
#include "stickroot.h"
#include "threadedserver.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <memory>

using Route = TestHttpsServer::Route;
using namespace testarchive;

namespace {
const QString versionPath = QStringLiteral("/download/latest.json");
const QString packagePath = QStringLiteral("/download/duno/DUNO_6.1.zip");
const QString ready = QStringLiteral("Ready to install.");

const Tree previousInstallation = {
    {"Autorun.inf", "old"},
    {"Windows/TavoStudio.exe", "old program"},
    {"Windows/old.dll", "old"},
    {"Windows/audio/old.wav", "old"},
    {"My Songs/a.tav", "user song"},
};

QList<Entry> releaseEntries()
{
    return {file("Autorun.inf", "[autorun]\r\n"), folder("Windows/"), file("Windows/TavoStudio.exe", "new program"),
            file("Windows/audio/new.wav", "new sound")};
}

QByteArray journalText(const QString &state, const QStringList &moved, const QStringList &written,
                       const QString &holding = QString())
{
    QJsonObject object{{"state", state},
                       {"moved", QJsonArray::fromStringList(moved)},
                       {"written", QJsonArray::fromStringList(written)},
                       {"created", QJsonArray()}};
    if (!holding.isEmpty())
        object.insert("holding", holding);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

bool makeLink(const QString &target, const QString &link)
{
#ifdef Q_OS_UNIX
    return QDir().mkpath(QFileInfo(link).path()) && QFile::link(target, link);
#else
    Q_UNUSED(target);
    Q_UNUSED(link);
    return false;
#endif
}
} // namespace

class tst_StickInput : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { runTemporaryFolder(); }
    void init();
    void cleanup();
    void untrustedJournalChangesNothing_data();
    void untrustedJournalChangesNothing();
    void recordIsReadAsData_data();
    void recordIsReadAsData();
    void longJournalRecoveredWhileTheWindowGoesOn();
    void anotherVolumeAcrossHideAndShow();
    void namesComparedAsTheStickDoes_data();
    void namesComparedAsTheStickDoes();
    void leftoversNeverBlock();

private:
    // A signed release: a click asks for the version document first, and the stick's
    // record is read, as a user's program does.
    void serveSignedRelease();
    void openWindow(const QString &status = ready);
    WindowView ui() const { return windowView(*window); }
    void installAndWait();
    QString stickFolder() const;

    std::unique_ptr<QTemporaryDir> temp;
    std::unique_ptr<QTemporaryDir> outside; // the user's own files, off the stick
    QString drive;
    std::unique_ptr<ThreadedServer> server;
    std::unique_ptr<MainWindow> window;
    QString identity;
    QList<Volume> volumes;
    QList<QByteArray> packageKeys; // what the window is built with
    TestSigningKey releaseKey;
    std::unique_ptr<QTemporaryDir> settingsDir;
};

// A case-insensitive stick where the run has one (an exFAT file system mounted for it).
QString tst_StickInput::stickFolder() const
{
    return qEnvironmentVariable("TAVO_TEST_EXFAT_STICK");
}

void tst_StickInput::init()
{
    temp = std::make_unique<QTemporaryDir>(runTemporaryFolder() + QStringLiteral("/tst_stickinput-XXXXXX"));
    QVERIFY(temp->isValid());
    useTemporaryFolder(temp->path());
    drive = temp->path() + QStringLiteral("/stick");
    QVERIFY(QDir().mkpath(drive));
    outside = std::make_unique<QTemporaryDir>(runTemporaryFolder() + QStringLiteral("/tst_stickinput-outside-XXXXXX"));
    QVERIFY(outside->isValid());
    QVERIFY(makeFiles(outside->path(), {{"victim.dll", "the user's"}, {"songs/x.dll", "the user's song"}}));
    identity = QStringLiteral("the stick");
    volumes = {folderVolume(drive, QStringLiteral("TAVO STICK"))};
    packageKeys.clear();
    settingsDir = std::make_unique<QTemporaryDir>(runTemporaryFolder() + QStringLiteral("/tst_stickinput-settings-XXXXXX"));
    server = std::make_unique<ThreadedServer>();
    QVERIFY(server->start());
    server->setRoute(versionPath, Route::reply(200, versionJson(QStringLiteral("6.1")), "application/json"));
    server->setRoute(packagePath, Route::reply(200, zipBytes(releaseEntries()), "application/zip"));
}

void tst_StickInput::cleanup()
{
    window.reset();
    server.reset();
    temp.reset();
    outside.reset();
    settingsDir.reset();
    useTemporaryFolder(runTemporaryFolder());
}

void tst_StickInput::serveSignedRelease()
{
    QString error;
    QVERIFY2(releaseKey.generate(&error), qPrintable(error));
    const QByteArray package = zipBytes(releaseEntries());
    server->setRoute(packagePath, Route::reply(200, package, "application/zip"));
    server->setRoute(versionPath, Route::reply(200, signedVersionJson(releaseKey, QStringLiteral("6.1"), package, 1, &error),
                                               "application/json"));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    packageKeys = {releaseKey.publicKey()};
}

void tst_StickInput::openWindow(const QString &status)
{
    InstallerSeams seams = isolatedSeams();
    seams.volumes = [this] { return volumes; };
    useServer(&seams, *server);
    seams.settingsFile = settingsDir->filePath(QStringLiteral("installer.ini"));
    seams.volumeIdentity = [this](const QString &) { return identity; };
    seams.packagePublicKeys = packageKeys;
    window = std::make_unique<MainWindow>(seams);
    window->show();
    QTRY_COMPARE_WITH_TIMEOUT(ui().progress_label->text(), status, 20000);
}

void tst_StickInput::installAndWait()
{
    ui().pushButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(ui().pushButton->isEnabled() && ui().pushButton->text() != QLatin1String("Cancel"),
                             60000);
}

void tst_StickInput::untrustedJournalChangesNothing_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QString>("entry"); // the name the window gives
    QTest::newRow("the journal names itself") << "names:.tavo-install.json" << ".tavo-install.json";
    QTest::newRow("the journal names the holding folder") << "names:.tavo-previous/x" << ".tavo-previous/x";
    QTest::newRow("the journal names the record") << "names:.TAVO-RELEASE.JSON" << ".TAVO-RELEASE.JSON";
    QTest::newRow("a name climbing out") << "names:Windows/../../victim.dll" << "Windows/../../victim.dll";
    QTest::newRow("a holding folder of another name") << "holding:../outside" << "../outside";
#ifdef Q_OS_UNIX
    // Each of these changed files outside the stick before any click.
    QTest::newRow("a written file through a folder link") << "link:written" << "Windows/victim.dll";
    QTest::newRow("a moved item through a folder link") << "link:moved" << "Windows/songs";
    QTest::newRow("the holding folder a link out") << "link:holding" << ".tavo-previous";
    QTest::newRow("the journal a FIFO") << "special:fifo" << ".tavo-install.json";
    QTest::newRow("the journal a link to a device") << "special:device" << ".tavo-install.json";
#endif
}

// A journal naming anything but the installation's own files on the stick is not acted
// on at all: the window says so, names the first bad entry, and changes nothing.
void tst_StickInput::untrustedJournalChangesNothing()
{
    QFETCH(QString, fixture);
    QFETCH(QString, entry);
    QVERIFY(makeFiles(drive, previousInstallation));
    const QString journal = drive + QLatin1Char('/') + InstallJournal::fileName();
    const QString kind = fixture.section(QLatin1Char(':'), 0, 0);
    const QString what = fixture.section(QLatin1Char(':'), 1);
    if (kind == QLatin1String("names")) {
        QVERIFY(writeFile(journal, journalText("extracting", {}, {QStringLiteral("Windows/old.dll"), what})));
    } else if (kind == QLatin1String("holding")) {
        QVERIFY(writeFile(journal, journalText("extracting", {"Windows/old.dll"}, {}, what)));
    } else if (what == QLatin1String("written")) {
        QVERIFY(QDir(drive).rename(QStringLiteral("Windows"), QStringLiteral("Windows.real")));
        QVERIFY(makeLink(outside->path(), drive + QStringLiteral("/Windows")));
        QVERIFY(writeFile(journal, journalText("extracting", {}, {"Windows/victim.dll"})));
    } else if (what == QLatin1String("moved")) {
        QVERIFY(makeFiles(drive, {{".tavo-previous/Windows/songs/x.dll", "planted"}}));
        QVERIFY(QDir(drive).rename(QStringLiteral("Windows"), QStringLiteral("Windows.real")));
        QVERIFY(makeLink(outside->path(), drive + QStringLiteral("/Windows")));
        // Where the planted folder would land.
        QVERIFY(QDir(outside->filePath(QStringLiteral("songs"))).removeRecursively());
        QVERIFY(writeFile(journal, journalText("extracting", {"Windows/songs"}, {})));
    } else if (what == QLatin1String("holding")) {
        QVERIFY(makeLink(outside->path(), drive + QStringLiteral("/.tavo-previous")));
        QVERIFY(writeFile(journal, journalText("extracting", {"victim.dll"}, {})));
    }
    // Taken before a FIFO or a device is made: reading them is what the installer must not do.
    serveSignedRelease();
    const Tree stickBefore = tree(drive);
    const Tree outsideBefore = tree(outside->path());
    const bool special = kind == QLatin1String("special");
#ifdef Q_OS_UNIX
    if (what == QLatin1String("fifo"))
        QCOMPARE(mkfifo(QFile::encodeName(journal).constData(), 0600), 0);
    else if (what == QLatin1String("device"))
        QVERIFY(makeLink(QStringLiteral("/dev/zero"), journal));
#endif
    openWindow(QStringLiteral("The TAVO stick %1 holds an installation journal the installer cannot trust: it names "
                              "%2. Nothing was changed. Move %3 off the stick and start the installer again.")
                   .arg(drive, entry, QDir::toNativeSeparators(journal)));
    QVERIFY(!versionCheckOutstanding(*window));
    // Nor does an Install put a journal of its own in that one's place.
    ui().pushButton->click();
    QTRY_COMPARE(ui().progress_label->text(), ready);
    installAndWait();
    QCOMPARE(ui().progress_label->text(),
             QStringLiteral("The TAVO stick %1 still holds an interrupted installation; nothing was changed. Start the "
                            "installer again to put it right.")
                 .arg(drive));
    if (special) {
        QVERIFY(QFileInfo(journal).isSymLink() || QFileInfo(journal).exists());
        QVERIFY(QFile::remove(journal));
    }
    COMPARE_TREES(tree(drive), stickBefore);
    COMPARE_TREES(tree(outside->path()), outsideBefore);
}

void tst_StickInput::recordIsReadAsData_data()
{
    QTest::addColumn<QString>("record");
    QTest::newRow("longer than any record") << "long";
#ifdef Q_OS_UNIX
    QTest::newRow("a FIFO") << "fifo";
    QTest::newRow("a link to a device") << "device";
    QTest::newRow("a link to a file off the stick") << "outside";
#endif
}

// A record that is no file of data counts as none: the version check goes on at once, where
// a FIFO held the window at its start and a device's endless bytes ended the program.
void tst_StickInput::recordIsReadAsData()
{
    QFETCH(QString, record);
    const QString path = drive + QLatin1Char('/') + ReleaseRecord::fileName();
    if (record == QLatin1String("long")) {
        QVERIFY(writeFile(path, "{\"duno6\": {\"version\": \"9.9\", \"x\": \"" + QByteArray(200 * 1024, 'x') + "\"}}"));
    } else if (record == QLatin1String("fifo")) {
#ifdef Q_OS_UNIX
        QCOMPARE(mkfifo(QFile::encodeName(path).constData(), 0600), 0);
#endif
    } else if (record == QLatin1String("device")) {
        QVERIFY(makeLink(QStringLiteral("/dev/zero"), path));
    } else {
        QVERIFY(makeLink(outside->filePath(QStringLiteral("victim.dll")), path));
    }
    const Tree outsideBefore = tree(outside->path());
    serveSignedRelease();
    openWindow();
    installAndWait();
    QCOMPARE(ui().progress_label->text(), QStringLiteral("Installer ready."));
    // The new record took the place of what stood there; nothing it led to was written.
    QVERIFY(QFileInfo(path).isFile() && !QFileInfo(path).isSymLink());
    COMPARE_TREES(tree(outside->path()), outsideBefore);
#ifdef Q_OS_UNIX
    struct stat device {};
    QCOMPARE(stat("/dev/zero", &device), 0);
    QVERIFY(S_ISCHR(device.st_mode));
#endif
}

// A journal of 20,000 names: its recovery runs while the window goes on, and each name
// costs a lookup, not a listing of its folder.
void tst_StickInput::longJournalRecoveredWhileTheWindowGoesOn()
{
    QVERIFY(makeFiles(drive, {{".tavo-previous/Windows/TavoStudio.exe", "old program"}, {"My Songs/a.tav", "user song"}}));
    QStringList written;
    Tree files;
    for (int i = 0; i < 20000; ++i) {
        const QString name = QStringLiteral("Windows/platforms/f%1/n%2.dll").arg(i % 20).arg(i);
        written.append(name);
        if (i % 7 == 0)
            files.insert(name, "new");
    }
    written.append(QStringLiteral("Windows/TavoStudio.exe"));
    files.insert(QStringLiteral("Windows/TavoStudio.exe"), "new program");
    QVERIFY(makeFiles(drive, files));
    QVERIFY(writeFile(drive + QLatin1Char('/') + InstallJournal::fileName(),
                      journalText("extracting", {"Windows/TavoStudio.exe"}, written)));

    openWindow(QStringLiteral("Restoring the TAVO stick after an interrupted installation..."));
    // The longest wait of a 10 ms timer while the window recovers the stick.
    qint64 longest = 0;
    QElapsedTimer since;
    QTimer ticker;
    ticker.setInterval(10);
    connect(&ticker, &QTimer::timeout, this, [&] {
        longest = qMax(longest, since.restart());
    });
    since.start();
    ticker.start();
    QElapsedTimer took;
    took.start();
    QTRY_COMPARE_WITH_TIMEOUT(ui().progress_label->text(), ready, 120000);
    ticker.stop();
    // The button kept the keyboard's focus all along: a key press clicks it, as it did before.
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(ui().pushButton));
    qInfo() << "recovered" << took.elapsed() << "ms after the window showed it; the longest wait of a 10 ms timer"
            << longest << "ms";
#if defined(Q_OS_WIN)
    const qint64 bound = 200; // each tick is a round trip to wine's server
#elif defined(__SANITIZE_ADDRESS__)
    const qint64 bound = 150; // every allocation checked, beside the suite's other tests
#else
    const qint64 bound = 50;
#endif
    QVERIFY2(longest <= bound, qPrintable(QString::number(longest)));
    // The folders the package made stay: the journal did not say it created them.
    Tree expected = {{"Windows/", {}}, {"Windows/TavoStudio.exe", "old program"}, {"My Songs/", {}},
                     {"My Songs/a.tav", "user song"}};
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        for (const QString &folder : StickRoot::foldersOnTheWay(it.key()))
            expected.insert(folder + QLatin1Char('/'), {});
    }
    COMPARE_TREES(tree(drive), expected);
}

// Hidden while another volume, one of no "TAVO" label, took the stick's root: shown again,
// the window says so and neither adopts that volume nor changes anything on it.
void tst_StickInput::anotherVolumeAcrossHideAndShow()
{
    QVERIFY(makeFiles(drive, previousInstallation));
    openWindow();
    window->hide();
    identity = QStringLiteral("someone else's volume");
    const QList<Volume> stick = volumes;
    volumes.clear();
    const Tree before = tree(drive);
    const QString wentAway = QStringLiteral("The TAVO stick %1 went away, or another drive took its place; nothing "
                                            "was changed. Plug the TAVO stick in and click Install again.")
                                 .arg(drive);
    window->show();
    QTRY_COMPARE(ui().progress_label->text(), wentAway);
    installAndWait();
    QCOMPARE(ui().progress_label->text(), wentAway);
    COMPARE_TREES(tree(drive), before);
    // The stick back, and found by the search: Install goes through.
    identity = QStringLiteral("the stick");
    volumes = stick;
    window->hide();
    window->show();
    QTRY_COMPARE(ui().progress_label->text(), ready);
    installAndWait();
    QCOMPARE(ui().progress_label->text(), QStringLiteral("Installer ready."));
}

void tst_StickInput::namesComparedAsTheStickDoes_data()
{
    QTest::addColumn<bool>("caseless"); // the stick's file system ignores case
    QTest::addColumn<QString>("package");
#ifdef Q_OS_WIN
    // Every drive of wine's ignores case, as Windows' do.
    QTest::newRow("an old file in another case") << true << "release";
    QTest::newRow("entries in another case only") << true << "clash";
#else
    QTest::newRow("case-sensitive: an old file in another case") << false << "release";
    QTest::newRow("case-sensitive: entries in another case only") << false << "clash";
    QTest::newRow("exFAT: an old file in another case") << true << "release";
    QTest::newRow("exFAT: entries in another case only") << true << "clash";
#endif
}

void tst_StickInput::namesComparedAsTheStickDoes()
{
    QFETCH(bool, caseless);
    QFETCH(QString, package);
#ifndef Q_OS_WIN
    if (caseless) {
        if (stickFolder().isEmpty())
            QSKIP("no exFAT stick mounted for this run (tests/window/on-exfat-stick.sh mounts one as root)");
        drive = stickFolder();
        QDir(drive).removeRecursively();
        QVERIFY(QDir().mkpath(drive));
        volumes = {folderVolume(drive, QStringLiteral("TAVO STICK"))};
    }
#endif
    QVERIFY(makeFiles(drive, {{"Windows/TAVOSTUDIO.EXE", "old program"}, {"My Songs/a.tav", "user song"}}));
    QList<Entry> entries = releaseEntries();
    // A folder in the program's place, in another case: one name on such a stick.
    if (package == QLatin1String("clash"))
        entries.append(file("windows/tavostudio.exe/readme.txt", "another"));
    server->setRoute(packagePath, Route::reply(200, zipBytes(entries), "application/zip"));
    const Tree before = tree(drive);
    openWindow();
    installAndWait();
    if (package == QLatin1String("clash") && caseless) {
        QCOMPARE(ui().progress_label->text(),
                 QStringLiteral("The package holds Windows/TavoStudio.exe and windows/tavostudio.exe/, which the "
                                "TAVO stick %1 cannot tell apart; nothing was changed.")
                     .arg(drive));
        COMPARE_TREES(tree(drive), before);
        return;
    }
    QCOMPARE(ui().progress_label->text(), QStringLiteral("Installer ready."));
    Tree expected = expectedTree(entries);
    expected.insert(QStringLiteral("My Songs/"), {});
    expected.insert(QStringLiteral("My Songs/a.tav"), "user song");
    // The old program is the one the new one replaces, whatever its case; the new one
    // takes the package's spelling.
    COMPARE_TREES(tree(drive), expected);
    if (caseless)
        QVERIFY(QDir(drive + QStringLiteral("/Windows")).entryList().contains(QStringLiteral("TavoStudio.exe")));
}

// What the clean-up cannot delete stays where no later installation meets it: the window
// says so once, the next Install goes through, and a later clean-up deletes it.
void tst_StickInput::leftoversNeverBlock()
{
    QVERIFY(makeFiles(drive, previousInstallation));
    openWindow();
    const QString held = drive + QStringLiteral("/.tavo-previous/Windows/old.dll");
#ifdef Q_OS_WIN
    HANDLE handle = INVALID_HANDLE_VALUE;
#else
    int descriptor = -1;
#endif
    // Made undeletable once it is aside, before the clean-up.
    connect(window.get(), &MainWindow::stageChanged, this, [&](MainWindow::Stage stage) {
        if (stage != MainWindow::Stage::Extracting)
            return;
#ifdef Q_OS_WIN
        handle = CreateFileW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(held).utf16()), GENERIC_READ,
                             FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
#else
        descriptor = open(QFile::encodeName(held).constData(), O_RDONLY);
        int flags = 0;
        if (descriptor >= 0 && ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            if (ioctl(descriptor, FS_IOC_SETFLAGS, &flags) != 0) {
                close(descriptor);
                descriptor = -1;
            }
        }
#endif
    });
    installAndWait();
#ifdef Q_OS_WIN
    QVERIFY(handle != INVALID_HANDLE_VALUE);
#else
    if (descriptor < 0)
        QSKIP("this file system cannot make a file undeletable here (an immutable file needs root and ext4)");
#endif
    QCOMPARE(ui().progress_label->text(),
             QStringLiteral("Installer ready.\nSome files of the previous installation could not be deleted, such as %1.")
                 .arg(QDir::toNativeSeparators(held)));

    // The next installation is not refused, and sets aside into a folder of its own.
    window.reset();
    openWindow();
    installAndWait();
    QVERIFY2(ui().progress_label->text().startsWith(QLatin1String("Installer ready.")),
             qPrintable(ui().progress_label->text()));
    QVERIFY(QFileInfo::exists(held));
    QVERIFY(!QFileInfo::exists(drive + QStringLiteral("/.tavo-previous-2")));

    // Deletable again: the next start's clean-up takes it, and the journal goes.
#ifdef Q_OS_WIN
    CloseHandle(handle);
#else
    int flags = 0;
    QCOMPARE(ioctl(descriptor, FS_IOC_GETFLAGS, &flags), 0);
    flags &= ~FS_IMMUTABLE_FL;
    QCOMPARE(ioctl(descriptor, FS_IOC_SETFLAGS, &flags), 0);
    close(descriptor);
#endif
    window.reset();
    openWindow();
    QVERIFY(!QFileInfo::exists(drive + QStringLiteral("/.tavo-previous")));
    QVERIFY(!QFileInfo::exists(drive + QLatin1Char('/') + InstallJournal::fileName()));
    Tree expected = expectedTree(releaseEntries());
    expected.insert(QStringLiteral("My Songs/"), {});
    expected.insert(QStringLiteral("My Songs/a.tav"), "user song");
    expected.remove(ReleaseRecord::fileName());
    COMPARE_TREES(tree(drive), expected);
}

QTEST_MAIN(tst_StickInput)
#include "tst_stickinput.moc"
