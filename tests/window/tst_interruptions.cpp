// An installation ended the hard way (the process killed, as by a power cut) at each
// point where the stick changes, then the installer started again: the stick must hold
// exactly the old installation or exactly the new one, beside the user's files, and the
// next Install must succeed. The same on an update that writes only the files that differ.
#include "installjournal.h"
#include "releasedocuments.h"
#include "testarchive.h"
#include "testhttpsserver.h"
#include "testsigningkey.h"
#include "threadedserver.h"
#include "windowtest.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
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

// The release an update starts from, as the stick holds it.
QList<Entry> updatedFromEntries()
{
    return {
        file("Autorun.inf", "[autorun]\r\nopen=Windows\\TavoStudio.exe\r\n"),
        // Most of the package's bytes, and the same in both: the ranges stay a small part.
        file("Windows/TavoStudio.exe", randomBytes(300 * 1024, 1)),
        file("Windows/platforms/qwindows.dll", QByteArray(100 * 1024, 'p')),
        file("Windows/platforms/qoffscreen.dll", QByteArray(20 * 1024, 'o')),
        file("Windows/old.dll", "not in the next release"),
        zeros("Windows/data/big1.dat", 48 << 20),
        zeros("Windows/data/big2.dat", 48 << 20),
        zeros("Windows/data/big3.dat", 48 << 20),
        zeros("Windows/data/big4.dat", 48 << 20),
        file("OSX/TavoLive.app/Contents/Info.plist", "<plist/>"),
    };
}

// The update: two big files and a small one with other bytes, Windows/old.dll gone, one
// file new. The big ones are long enough to write that each kill finds the extraction.
const QString updateVersion = QStringLiteral("6.2");
const QString updatePackagePath = QStringLiteral("/download/duno/DUNO_6.2.zip");

QList<Entry> updateEntries()
{
    return {
        file("Autorun.inf", "[autorun]\r\nopen=Windows\\TavoStudio.exe\r\n"),
        file("Windows/TavoStudio.exe", randomBytes(300 * 1024, 1)),
        file("Windows/platforms/qwindows.dll", QByteArray(100 * 1024, 'q')),
        file("Windows/platforms/qoffscreen.dll", QByteArray(20 * 1024, 'o')),
        file("Windows/translations/de.qm", "neu"),
        file("Windows/data/big1.dat", QByteArray(48 << 20, '1')),
        zeros("Windows/data/big2.dat", 48 << 20),
        file("Windows/data/big3.dat", QByteArray(48 << 20, '3')),
        zeros("Windows/data/big4.dat", 48 << 20),
        file("OSX/TavoLive.app/Contents/Info.plist", "<plist/>"),
    };
}

// What the stick's files are dated before an update: a file written since has another date.
QDateTime longAgo()
{
    return QDateTime(QDate(2020, 1, 1), QTime(12, 0));
}

// The files below root whose date is not longAgo(), besides the installer's record.
QStringList rewrittenFiles(const QString &root)
{
    QStringList rewritten;
    const QStringList paths = tree(root).keys();
    for (const QString &path : paths) {
        if (path.endsWith(QLatin1Char('/')) || path == QLatin1String(".tavo-release.json"))
            continue;
        if (QFileInfo(root + QLatin1Char('/') + path).lastModified() != longAgo())
            rewritten.append(path);
    }
    return rewritten;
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
    void killedWhileReadingBack_data();
    void killedWhileReadingBack();

private:
    // Runs the installer program on the drive; returns its exit status, -1 when killed.
    int run(const QString &mode, QString *status);
    // Kills the installer at point, starts it again, and checks what the stick holds then.
    void killAndStartAgain(const QString &point, bool newOneStays, bool update);
    // Offers the update, with its list of files and its package served by ranges; empty,
    // or why it cannot be published on this machine.
    QString publishUpdate();
    // The stick holding the update's starting release and the user's files, dated long ago.
    void prepareUpdate();
    // The Range header of each request for the update's package, empty for one without.
    QByteArrayList updateRanges();

    QByteArray package;
    // Made once: the update's package and its list of files from the publishing tool.
    QByteArray updatePackage;
    QByteArray updateManifest;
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
    QTest::addColumn<bool>("update"); // of a stick holding the release before, else of an older one
    QTest::newRow("during the set-aside") << "set-aside" << false << false;
    QTest::newRow("at 10% of the extraction") << "extract-10" << false << false;
    QTest::newRow("at 50% of the extraction") << "extract-50" << false << false;
    QTest::newRow("at 90% of the extraction, not read back") << "extract-90-unread" << false << false;
    QTest::newRow("during the final clean-up") << "cleanup" << true << false;
    QTest::newRow("update: during the set-aside") << "set-aside" << false << true;
    QTest::newRow("update: at 10% of the extraction") << "extract-10" << false << true;
    QTest::newRow("update: at 50% of the extraction") << "extract-50" << false << true;
    QTest::newRow("update: at 90% of the extraction, not read back") << "extract-90-unread" << false << true;
    QTest::newRow("update: during the final clean-up") << "cleanup" << true << true;
}

void tst_Interruptions::killedAndStartedAgain()
{
    QFETCH(QString, point);
    QFETCH(bool, newOneStays);
    QFETCH(bool, update);
    killAndStartAgain(point, newOneStays, update);
}

void tst_Interruptions::killedWhileReadingBack_data()
{
    QTest::addColumn<bool>("update");
    QTest::newRow("a whole installation") << false;
    QTest::newRow("an update") << true;
}

void tst_Interruptions::killedWhileReadingBack()
{
    QFETCH(bool, update);
    killAndStartAgain(QStringLiteral("read-back"), false, update);
}

QString tst_Interruptions::publishUpdate()
{
#if !defined(TAVO_TEST_PYTHON) || !defined(TAVO_TEST_HOST_DIR)
    return QStringLiteral("no Python to run the publishing tool with, which lists the update's files");
#else
    if (updatePackage.isEmpty()) {
        const QString zip = temp->filePath(QStringLiteral("update.zip"));
        const QString written = writeZip(zip, updateEntries());
        if (!written.isEmpty()) {
            QTest::qFail(qPrintable(written), __FILE__, __LINE__);
            return QString();
        }
        QString error;
        updateManifest = manifestByPublisher(QStringLiteral(TAVO_TEST_PYTHON), QStringLiteral(TAVO_TEST_HOST_DIR), zip,
                                             updateVersion, &error);
        if (updateManifest.isEmpty()) {
            QTest::qFail(qPrintable(error), __FILE__, __LINE__);
            return QString();
        }
        QFile file(zip);
        if (!file.open(QIODevice::ReadOnly)) {
            QTest::qFail(qPrintable(file.errorString()), __FILE__, __LINE__);
            return QString();
        }
        updatePackage = file.readAll();
    }
    QString error;
    // A later serial than the release the whole installation rows offer.
    const QByteArray document = signedVersionJsonV3(key, updateVersion, updatePackage, updateManifest, 4, &error);
    if (!error.isEmpty()) {
        QTest::qFail(qPrintable(error), __FILE__, __LINE__);
        return QString();
    }
    server->setRoute(versionPath, Route::reply(200, document, "application/json"));
    server->setRoute(QStringLiteral("/download/") + manifestPathOf(updateVersion),
                     Route::reply(200, updateManifest, "application/json"));
    Route packageRoute = Route::reply(200, updatePackage, "application/zip");
    packageRoute.ranges = true;
    server->setRoute(updatePackagePath, packageRoute);
    return QString();
#endif
}

void tst_Interruptions::prepareUpdate()
{
    for (const Entry &entry : updatedFromEntries()) {
        const QString path = drive + QLatin1Char('/') + QString::fromUtf8(entry.name);
        if (entry.zeros == 0) {
            QVERIFY(writeFile(path, entry.data));
            continue;
        }
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile big(path);
        QVERIFY(big.open(QIODevice::WriteOnly));
        QVERIFY(big.resize(entry.zeros));
    }
    QVERIFY(makeFiles(drive, userFiles));
    const QStringList paths = tree(drive).keys();
    for (const QString &path : paths) {
        if (path.endsWith(QLatin1Char('/')))
            continue;
        QFile file(drive + QLatin1Char('/') + path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(longAgo(), QFileDevice::FileModificationTime));
    }
    COMPARE_TREES(withoutRecord(tree(drive)), [] {
        Tree expected = expectedTree(updatedFromEntries());
        for (auto it = userFiles.cbegin(); it != userFiles.cend(); ++it)
            expected.insert(it.key(), it.value());
        expected.insert(QStringLiteral("My Songs/"), QByteArray());
        return expected;
    }());
}

QByteArrayList tst_Interruptions::updateRanges()
{
    QByteArrayList ranges;
    server->call([&] {
        const QStringList requested = server->server->requestedPaths();
        const QByteArrayList headers = server->server->requestHeaders("range");
        for (qsizetype i = 0; i < requested.size(); ++i) {
            if (requested.at(i) == updatePackagePath)
                ranges.append(headers.value(i));
        }
    });
    return ranges;
}

void tst_Interruptions::killAndStartAgain(const QString &point, bool newOneStays, bool update)
{
    if (update) {
        const QString unavailable = publishUpdate();
        if (QTest::currentTestFailed())
            return;
        if (!unavailable.isEmpty())
            QSKIP(qPrintable(unavailable));
        prepareUpdate();
        if (QTest::currentTestFailed())
            return;
    } else {
        Tree old = previousInstallation();
        for (auto it = userFiles.cbegin(); it != userFiles.cend(); ++it)
            old.insert(it.key(), it.value());
        QVERIFY(makeFiles(drive, old));
    }
    const Tree before = tree(drive);
    Tree installed = expectedTree(update ? updateEntries() : releaseEntries());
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
    // The files an update writes are only those that differ, and a restore puts back the
    // ones it set aside as they were.
    QStringList differing;
    for (auto it = installed.cbegin(); it != installed.cend(); ++it) {
        if (!it.key().endsWith(QLatin1Char('/')) && before.value(it.key()) != it.value())
            differing.append(it.key());
    }
    if (update)
        QCOMPARE(rewrittenFiles(drive), newOneStays ? differing : QStringList());

    // Offline would do too: the package kept from the first start is checked and used.
    const int requestsBefore = int(server->requestedPaths().size());
    const int again = run(QStringLiteral("install"), &status);
    QVERIFY2(again == 0, qPrintable(QStringLiteral("ended with %1: %2").arg(again).arg(status)));
    QCOMPARE(status, QStringLiteral("Installer ready."));
    COMPARE_TREES(withoutRecord(tree(drive)), installed);
    if (!update) {
        QCOMPARE(server->requestedPaths().mid(requestsBefore), QStringList{versionPath});
        return;
    }
    QCOMPARE(rewrittenFiles(drive), differing);
    // No whole package is kept for an update: the list again, and what differs, unless
    // the stick already holds the release.
    const QStringList later = server->requestedPaths().mid(requestsBefore);
    QCOMPARE(later.mid(0, 2), (QStringList{versionPath, QStringLiteral("/download/") + manifestPathOf(updateVersion)}));
    QCOMPARE(later.count(updatePackagePath), later.size() - 2);
    QCOMPARE(later.size() > 2, !newOneStays);
    // Every request for the package, the killed start's too, asked for one closed range.
    const QByteArrayList ranges = updateRanges();
    QVERIFY(!ranges.isEmpty());
    static const QRegularExpression closedRange(QStringLiteral("^bytes=[0-9]+-[0-9]+$"));
    for (const QByteArray &range : ranges)
        QVERIFY2(closedRange.match(QString::fromLatin1(range)).hasMatch(), range.constData());
}

QTEST_MAIN(tst_Interruptions)
#include "tst_interruptions.moc"
