// An installation ended the hard way (the process killed, as by a power cut) at each
// point where the stick changes, then the installer started again: the stick must hold
// exactly the old installation or exactly the new one, beside the user's files, and the
// next Install must succeed.
#include "installjournal.h"
#include "testarchive.h"
#include "testhttpsserver.h"
#include "testsigningkey.h"
#include "threadedserver.h"
#include "windowtest.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using Route = TestHttpsServer::Route;
using namespace testarchive;

namespace {
const QString versionPath = QStringLiteral("/download/latest.json");

QList<Entry> releaseEntries()
{
    return {
        file("Autorun.inf", "[autorun]\r\nopen=Windows\\TavoStudio.exe\r\n"),
        file("Windows/TavoStudio.exe", randomBytes(300 * 1024, 1)),
        file("Windows/platforms/qwindows.dll", QByteArray(100 * 1024, 'p')),
        // Long enough to write that each kill finds the extraction where it is asked to.
        zeros("Windows/data/big1.dat", 48 << 20),
        zeros("Windows/data/big2.dat", 48 << 20),
        zeros("Windows/data/big3.dat", 48 << 20),
        zeros("Windows/data/big4.dat", 48 << 20),
        file("OSX/TavoLive.app/Contents/Info.plist", "<plist/>"),
    };
}

Tree previousInstallation()
{
    Tree old = {
        {"Autorun.inf", "old"},
        {"Windows/TavoStudio.exe", "old program"},
        {"Windows/audio/old.wav", "old"},
        {"Windows/platforms/qwindows.dll", "old platform"},
        {"OSX/TavoLive.app/Contents/old", "old"},
    };
    // Enough of them that setting them aside takes a while.
    for (int i = 0; i < 2000; ++i)
        old.insert(QStringLiteral("Windows/f%1.dll").arg(i, 4, 10, QLatin1Char('0')), "old");
    return old;
}

const Tree userFiles = {
    {"Windows/settings.ini", "user settings"},
    {"My Songs/a.tav", "user song"},
};

// What a tree holds besides the installer's bookkeeping: the release record it writes.
Tree withoutRecord(Tree tree)
{
    tree.remove(QStringLiteral(".tavo-release.json"));
    return tree;
}
} // namespace

class tst_Interruptions : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void killedAndStartedAgain_data();
    void killedAndStartedAgain();
    // A function of its own: under wine each row takes most of a minute, and a test
    // function has five.
    void killedWhileReadingBack();

private:
    // Runs the installer program on the drive; returns its exit status, -1 when killed.
    int run(const QString &mode, QString *status);
    // Kills the installer at point, starts it again, and checks what the stick holds then.
    void killAndStartAgain(const QString &point, bool newOneStays);

    QByteArray package;
    TestSigningKey key;
    std::unique_ptr<QTemporaryDir> temp;
    std::unique_ptr<ThreadedServer> server;
    QString drive;
    QString caFile;
};

void tst_Interruptions::initTestCase()
{
    package = zipBytes(releaseEntries());
    QVERIFY(!package.isEmpty());
    QString error;
    QVERIFY2(key.generate(&error), qPrintable(error));
}

void tst_Interruptions::init()
{
    temp = std::make_unique<QTemporaryDir>();
    QVERIFY(temp->isValid());
    drive = temp->filePath(QStringLiteral("stick"));
    QVERIFY(QDir().mkpath(drive));
    QVERIFY(QDir().mkpath(temp->filePath(QStringLiteral("tmp"))));
    server = std::make_unique<ThreadedServer>();
    QVERIFY(server->start());
    QString error;
    QByteArray document;
    QByteArray ca;
    server->call([&] {
        document = signedVersionJson(key, QStringLiteral("6.1"), package, 3, &error);
        ca = server->server->caCertificate().toPem();
    });
    QVERIFY2(error.isEmpty(), qPrintable(error));
    server->setRoute(versionPath, Route::reply(200, document, "application/json"));
    server->setRoute(QStringLiteral("/download/duno/DUNO_6.1.zip"), Route::reply(200, package, "application/zip"));
    caFile = temp->filePath(QStringLiteral("ca.pem"));
    QVERIFY(writeFile(caFile, ca));
}

void tst_Interruptions::cleanup()
{
    server.reset();
    temp.reset();
}

int tst_Interruptions::run(const QString &mode, QString *status)
{
    QString host;
    server->call([&] { host = server->server->hostAndPort(); });
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The package goes to a temporary folder of the run's own, kept across the starts.
    const QString tmp = QDir::toNativeSeparators(temp->filePath(QStringLiteral("tmp")));
    environment.insert(QStringLiteral("TMPDIR"), tmp);
    environment.insert(QStringLiteral("TMP"), tmp);
    environment.insert(QStringLiteral("TEMP"), tmp);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // Its log on the standard error, also where Windows would send it to a debugger.
    environment.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("default.debug=true"));
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QCoreApplication::applicationDirPath() + QStringLiteral("/installer_run"),
                  {host, caFile, drive, QString::fromLatin1(key.publicKey().toBase64()), mode});
    if (!process.waitForFinished(180000)) {
        process.kill();
        process.waitForFinished();
        *status = QStringLiteral("no end within 3 minutes");
        return -2;
    }
    *status = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    if (process.exitStatus() == QProcess::CrashExit)
        return -1;
#ifdef Q_OS_WIN
    if (process.exitCode() == 9) // TerminateProcess, as taskkill /f ends a program
        return -1;
#endif
    return process.exitCode();
}

void tst_Interruptions::killedAndStartedAgain_data()
{
    QTest::addColumn<QString>("point");
    QTest::addColumn<bool>("newOneStays"); // after the restart: the new installation, else the old
    QTest::newRow("during the set-aside") << "set-aside" << false;
    QTest::newRow("at 10% of the extraction") << "extract-10" << false;
    QTest::newRow("at 50% of the extraction") << "extract-50" << false;
    QTest::newRow("at 90% of the extraction, not read back") << "extract-90-unread" << false;
    QTest::newRow("during the final clean-up") << "cleanup" << true;
}

void tst_Interruptions::killedAndStartedAgain()
{
    QFETCH(QString, point);
    QFETCH(bool, newOneStays);
    killAndStartAgain(point, newOneStays);
}

void tst_Interruptions::killedWhileReadingBack()
{
    killAndStartAgain(QStringLiteral("read-back"), false);
}

void tst_Interruptions::killAndStartAgain(const QString &point, bool newOneStays)
{
    Tree old = previousInstallation();
    for (auto it = userFiles.cbegin(); it != userFiles.cend(); ++it)
        old.insert(it.key(), it.value());
    QVERIFY(makeFiles(drive, old));
    const Tree before = tree(drive);
    Tree installed = expectedTree(releaseEntries());
    // The user's files stay beside it.
    for (const QString &name : QStringList{"Windows/settings.ini", "My Songs/", "My Songs/a.tav"})
        installed.insert(name, before.value(name));

    QString status;
    const int killed = run(QStringLiteral("kill-at:") + point, &status);
    QVERIFY2(killed == -1, qPrintable(QStringLiteral("ended with %1: %2").arg(killed).arg(status)));
    // It was ended in the middle: the journal says what was under way.
    QVERIFY(InstallJournal::exists(drive));

    const int started = run(QStringLiteral("ready"), &status);
    QVERIFY2(started == 2, qPrintable(status));
    QVERIFY(!InstallJournal::exists(drive));
    QVERIFY(!QFileInfo::exists(drive + QLatin1Char('/') + InstallJournal::holdingName()));
    if (newOneStays)
        COMPARE_TREES(withoutRecord(tree(drive)), installed);
    else
        COMPARE_TREES(tree(drive), before);

    // Offline would do too: the package kept from the first start is checked and used.
    const int requestsBefore = int(server->requestedPaths().size());
    const int again = run(QStringLiteral("install"), &status);
    QVERIFY2(again == 0, qPrintable(QStringLiteral("ended with %1: %2").arg(again).arg(status)));
    QCOMPARE(status, QStringLiteral("Installer ready."));
    COMPARE_TREES(withoutRecord(tree(drive)), installed);
    QCOMPARE(server->requestedPaths().mid(requestsBefore), QStringList{versionPath});
}

QTEST_MAIN(tst_Interruptions)
#include "tst_interruptions.moc"
