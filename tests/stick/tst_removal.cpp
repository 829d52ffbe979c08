// Removal of the previous installation: what goes, what stays, the progress it shows,
// and where a cancel takes effect.
#include "installjournal.h"
#include "previousinstallation.h"
#include "testarchive.h"

#include <QDir>
#include <QElapsedTimer>

#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>

using testarchive::filesHolding;
using testarchive::makeFiles;
using testarchive::Tree;

namespace {
QStringList deletedLog;

void collectDeletions(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtDebugMsg && message.startsWith(QLatin1String("deleting")))
        deletedLog.append(message);
}

// Every path below root, folders ending in '/', in order.
QStringList names(const QString &root)
{
    return testarchive::tree(root).keys();
}

// The values a progress bar showing them goes through: a repeated value changes nothing.
QList<int> values(const QSignalSpy &spy)
{
    QList<int> result;
    for (const QList<QVariant> &args : spy) {
        if (result.isEmpty() || result.last() != args.at(0).toInt())
            result.append(args.at(0).toInt());
    }
    return result;
}

QStringList numbered(const QString &pattern, int count)
{
    QStringList names;
    for (int i = 0; i < count; ++i)
        names.append(pattern.arg(i, 2, 10, QLatin1Char('0')));
    return names;
}
}

class tst_Removal : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void whatGoesAndWhatStays_data();
    void whatGoesAndWhatStays();
    void progress_data();
    void progress();
    void cancel_data();
    void cancel();
    void nothingOutsideTheDrive();
    void linksAreNotFollowed_data();
    void linksAreNotFollowed();
    void mountPointsAreNotEntered_data();
    void mountPointsAreNotEntered();
    void journalWrittenWhileTheWindowGoesOn();
    void journalBoundedWhereItIsWritten_data();
    void journalBoundedWhereItIsWritten();

private:
    std::unique_ptr<QTemporaryDir> drive;
    QtMessageHandler previousHandler = nullptr;
};

void tst_Removal::init()
{
    drive = std::make_unique<QTemporaryDir>();
    QVERIFY(drive->isValid());
    deletedLog.clear();
    // The removal's log is part of what is checked, whatever the environment's rules.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=true"));
    previousHandler = qInstallMessageHandler(collectDeletions);
}

void tst_Removal::cleanup()
{
    qInstallMessageHandler(previousHandler);
    drive.reset();
}

void tst_Removal::whatGoesAndWhatStays_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("remaining");
    QTest::addColumn<QStringList>("deleted"); // in the order logged

    QTest::newRow("no Windows folder: only Autorun.inf")
        << QStringList{"Autorun.inf", "OSX/TavoLive.app/Contents/Info.plist", "notes.txt"}
        << QStringList{"OSX/", "OSX/TavoLive.app/", "OSX/TavoLive.app/Contents/",
                       "OSX/TavoLive.app/Contents/Info.plist", "notes.txt"}
        << QStringList{};
    QTest::newRow("name order ignoring case, hidden kept")
        << QStringList{"Windows/b.exe", "Windows/A.DLL", "Windows/.c.ico"}
        << QStringList{"Windows/", "Windows/.c.ico"}
        << QStringList{"deleting \"A.DLL\"", "deleting \"b.exe\""};
    QTest::newRow("full installation")
        << QStringList{"Autorun.inf", "Windows/TavoStudio.exe", "Windows/Qt6Core.dll", "Windows/tavo.ico",
                       "Windows/click.WAV", "Windows/audio/a.dll", "Windows/mediaservice/m.dll",
                       "Windows/platforms/p.dll", "Windows/multimedia/x/y.dll", "Windows/tls/t.dll",
                       "Windows/translations/de.qm", "OSX/TavoLive.app/Contents/MacOS/TavoLive",
                       "OSX/readme.txt", "Windows/settings.ini", "Windows/projects/song.tav", "My Songs/a.tav"}
        << QStringList{"My Songs/", "My Songs/a.tav", "OSX/", "OSX/readme.txt", "Windows/",
                       "Windows/projects/", "Windows/projects/song.tav", "Windows/settings.ini"}
        << QStringList{"deleting \"click.WAV\"", "deleting \"Qt6Core.dll\"", "deleting \"tavo.ico\"",
                       "deleting \"TavoStudio.exe\"", "deleting OSX app"};
    QTest::newRow("a folder named like a program stays")
        << QStringList{"Windows/plugins.dll/inner.txt", "Windows/x.exe"}
        << QStringList{"Windows/", "Windows/plugins.dll/", "Windows/plugins.dll/inner.txt"}
        << QStringList{"deleting \"plugins.dll\"", "deleting \"x.exe\""};
}

void tst_Removal::whatGoesAndWhatStays()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, remaining);
    QFETCH(QStringList, deleted);
    QVERIFY(makeFiles(drive->path(), filesHolding(files, "x")));

    PreviousInstallation removal(drive->path());
    QSignalSpy progress(&removal, &PreviousInstallation::progressChanged);
    QSignalSpy status(&removal, &PreviousInstallation::partChanged);
    QCOMPARE(removal.remove(), PreviousInstallation::Result::Removed);

    QCOMPARE(names(drive->path()), remaining);
    QCOMPARE(deletedLog, deleted);
    QVERIFY(!removal.isRunning());
    // Without a Windows folder nothing of the removal shows.
    if (!QDir(drive->path() + QStringLiteral("/Windows")).exists()) {
        QCOMPARE(progress.count(), 0);
        QCOMPARE(status.count(), 0);
    }
}

void tst_Removal::progress_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QList<int>>("expected");

    QTest::newRow("no matching files") << QStringList{"Windows/readme.txt"}
                                       << QList<int>{0, 20, 40, 60, 80, 100};
    QTest::newRow("15 matching files")
        << numbered(QStringLiteral("Windows/f%1.dll"), 15)
        << QList<int>{0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 65, 70, 75, 80, 85, 90, 95, 100};
    QTest::newRow("with the macOS bundle") << QStringList{"Windows/a.exe", "OSX/TavoLive.app/x"}
                                           << QList<int>{0, 16, 33, 50, 66, 83, 100, 0, 100};
}

void tst_Removal::progress()
{
    QFETCH(QStringList, files);
    QFETCH(QList<int>, expected);
    QVERIFY(makeFiles(drive->path(), filesHolding(files, "x")));

    PreviousInstallation removal(drive->path());
    QSignalSpy spy(&removal, &PreviousInstallation::progressChanged);
    QCOMPARE(removal.remove(), PreviousInstallation::Result::Removed);
    QCOMPARE(values(spy), expected);
}

void tst_Removal::cancel_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<int>("cancelAtValue"); // the cancel is queued when the progress reaches it
    QTest::addColumn<QStringList>("remaining");

    const QStringList fifteen = numbered(QStringLiteral("Windows/f%1.dll"), 15);
    // The cancel is handled in the event processing that follows the deletion of f02.
    QTest::newRow("during the file deletions")
        << fifteen << 10
        << QStringList{"Windows/"} + fifteen.mid(3);
    // Asked in the pause after "Uninstalling Windows files...": seen after the first file.
    QTest::newRow("in the pause, with files")
        << QStringList{"Windows/a.exe", "Windows/b.exe", "Windows/c.exe"} << 0
        << QStringList{"Windows/", "Windows/b.exe", "Windows/c.exe"};
    QTest::newRow("in the pause, no files: after audio")
        << QStringList{"Windows/audio/a.dll", "Windows/mediaservice/m.dll"} << 0
        << QStringList{"Windows/", "Windows/mediaservice/", "Windows/mediaservice/m.dll"};
    QTest::newRow("before the bundle goes")
        << QStringList{"Windows/x.txt", "OSX/TavoLive.app/y"} << 100
        << QStringList{"OSX/", "OSX/TavoLive.app/", "OSX/TavoLive.app/y", "Windows/", "Windows/x.txt"};
}

void tst_Removal::cancel()
{
    QFETCH(QStringList, files);
    QFETCH(int, cancelAtValue);
    QFETCH(QStringList, remaining);
    QVERIFY(makeFiles(drive->path(), filesHolding(files, "x")));

    PreviousInstallation removal(drive->path());
    bool queued = false;
    bool runningWhenAsked = false;
    connect(&removal, &PreviousInstallation::progressChanged, this, [&](int value) {
        if (!queued && value == cancelAtValue) {
            queued = true;
            QMetaObject::invokeMethod(this, [&] {
                removal.cancel();
                // Asked is not stopped: the removal runs on to its next cancel point.
                runningWhenAsked = removal.isRunning();
            }, Qt::QueuedConnection);
        }
    });
    QCOMPARE(removal.remove(), PreviousInstallation::Result::Cancelled);

    QVERIFY(queued);
    QVERIFY(runningWhenAsked);
    QVERIFY(!removal.isRunning());
    QCOMPARE(names(drive->path()), remaining);
}

void tst_Removal::nothingOutsideTheDrive()
{
    // A drive that is a mounted folder: the bundle beside it belongs to someone else.
    QVERIFY(makeFiles(drive->path(),
                      filesHolding({"stick/Autorun.inf", "OSX/TavoLive.app/Contents/x", "Windows/y.exe"}, "x")));
    PreviousInstallation removal(drive->path() + QStringLiteral("/stick"));
    QCOMPARE(removal.remove(), PreviousInstallation::Result::Removed);
    QCOMPARE(names(drive->path()), (QStringList{"OSX/", "OSX/TavoLive.app/", "OSX/TavoLive.app/Contents/",
                                               "OSX/TavoLive.app/Contents/x", "Windows/", "Windows/y.exe",
                                               "stick/"}));
}

void tst_Removal::linksAreNotFollowed_data()
{
    QTest::addColumn<QString>("link"); // on the stick, to the folder of the user's songs
    QTest::addColumn<bool>("linkGoes");
    QTest::newRow("a runtime folder") << "Windows/audio" << true;
    QTest::newRow("inside a runtime folder") << "Windows/platforms/more" << true;
    QTest::newRow("the macOS bundle") << "OSX/TavoLive.app" << true;
    QTest::newRow("inside the macOS bundle") << "OSX/TavoLive.app/Contents" << true;
    QTest::newRow("the OSX folder") << "OSX" << false;
    QTest::newRow("the Windows folder") << "Windows" << false;
}

// A link on the stick leads to what may be anyone's files: the removal takes the link for
// what it is and never empties what it leads to.
void tst_Removal::linksAreNotFollowed()
{
#ifndef Q_OS_UNIX
    QSKIP("needs symbolic links; QFile::link makes shortcuts on Windows");
#else
    QFETCH(QString, link);
    QFETCH(bool, linkGoes);
    QTemporaryDir music;
    QVERIFY(music.isValid());
    const QStringList songs = {"TavoLive.app/Contents/a.mp3", "b.exe", "Contents/c.dll", "audio/d.wav", "e.mp3"};
    QVERIFY(makeFiles(music.path(), filesHolding(songs, "song")));
    QStringList files = {"Autorun.inf", "Windows/x.exe", "Windows/audio/old.wav", "Windows/platforms/p.dll",
                         "OSX/TavoLive.app/Contents/old", "OSX/TavoLive.app/old"};
    files.erase(std::remove_if(files.begin(), files.end(), [&](const QString &f) { return f.startsWith(link + '/'); }),
                files.end());
    QVERIFY(makeFiles(drive->path(), filesHolding(files, "x")));
    QVERIFY(QDir().mkpath(QFileInfo(drive->filePath(link)).path()));
    QVERIFY(QFile::link(music.path(), drive->filePath(link)));

    PreviousInstallation removal(drive->path());
    for (const QString &file : removal.files())
        QVERIFY2(!file.startsWith(drive->filePath(link) + '/'), qPrintable(file));
    QCOMPARE(removal.remove(), PreviousInstallation::Result::Removed);

    QStringList expected;
    for (const QString &song : songs) {
        for (qsizetype at = song.indexOf('/'); at >= 0; at = song.indexOf('/', at + 1))
            expected.append(song.left(at + 1));
        expected.append(song);
    }
    expected.removeDuplicates();
    expected.sort();
    QCOMPARE(names(music.path()), expected);
    QCOMPARE(QFileInfo(drive->filePath(link)).isSymLink(), !linkGoes);
#endif
}

void tst_Removal::mountPointsAreNotEntered_data()
{
    QTest::addColumn<QString>("mountPoint"); // a folder on the stick the user's folder is mounted on
    QTest::newRow("in a runtime folder") << "Windows/audio/more";
    QTest::newRow("two levels down a runtime folder") << "Windows/platforms/a/b";
    QTest::newRow("in the macOS bundle") << "OSX/TavoLive.app/Contents/Frameworks";
}

// A folder that another volume is mounted on is no folder of the stick's, like a junction on
// Windows (which a walk that asks only for symbolic links enters): neither the removal nor
// the count of what it frees goes into it.
void tst_Removal::mountPointsAreNotEntered()
{
#ifndef Q_OS_LINUX
    QSKIP("bind mounts are Linux's");
#else
    QFETCH(QString, mountPoint);
    QVERIFY(makeFiles(drive->path(), filesHolding({"Windows/x.exe", "Windows/audio/old.wav", "Windows/platforms/p.dll",
                                                   "OSX/TavoLive.app/Contents/old"},
                                                  "x")));
    const QString music = drive->filePath(mountPoint);
    QVERIFY(QDir().mkpath(music));
    // A volume of its own: a bind mount of a folder of the same volume would not be one.
    if (QProcess::execute(QStringLiteral("mount"), {"-t", "tmpfs", "-o", "size=1m", "tmpfs", music}) != 0)
        QSKIP("mounting a file system needs root");
    const auto unmount = qScopeGuard([&] { QProcess::execute(QStringLiteral("umount"), {music}); });
    const Tree songs = filesHolding({"a.dll", "b.wav", "deep/c.exe"}, "song");
    QVERIFY(makeFiles(music, songs));

    PreviousInstallation removal(drive->path());
    for (const QString &file : removal.files())
        QVERIFY2(!file.startsWith(music + '/'), qPrintable(file));
    QCOMPARE(removal.remove(), PreviousInstallation::Result::Removed);
    QCOMPARE(testarchive::tree(music), [&] {
        Tree expected = songs;
        expected.insert(QStringLiteral("deep/"), {});
        return expected;
    }());
#endif
}

// The journal's write may wait for the disk (its flush behind a large download, a scanner
// holding the file): the window goes on meanwhile. Here every attempt fails, a folder in
// the journal's place, with the waits between the attempts.
void tst_Removal::journalWrittenWhileTheWindowGoesOn()
{
    const QStringList entries{QStringLiteral("Windows/TavoStudio.exe")};
    QVERIFY(makeFiles(drive->path(), filesHolding(entries, "old")));
    QVERIFY(QDir(drive->path()).mkdir(InstallJournal::fileName()));
    PreviousInstallation removal(drive->path());
    const QStringList items = removal.itemsToSetAside(entries);
    QVERIFY(!items.isEmpty());

    int ticks = 0;
    QTimer ticker;
    ticker.setInterval(10);
    connect(&ticker, &QTimer::timeout, this, [&ticks] { ++ticks; });
    ticker.start();
    QElapsedTimer took;
    took.start();
    QCOMPARE(removal.setAside(removal.plan(entries, items)), PreviousInstallation::Result::Failed);
    const qint64 elapsed = took.elapsed();
    QVERIFY2(removal.failure().contains(QLatin1String("journal")), qPrintable(removal.failure()));
    QVERIFY2(elapsed >= 150, qPrintable(QString::number(elapsed)));
    QVERIFY2(ticks >= 5, qPrintable(QStringLiteral("%1 ticks in %2 ms").arg(ticks).arg(elapsed)));
    // Nothing was set aside without a journal to put it back by.
    QVERIFY(QFileInfo(drive->filePath(entries.first())).isFile());
    QVERIFY(!QFileInfo::exists(drive->filePath(InstallJournal::holdingName())));
}

void tst_Removal::journalBoundedWhereItIsWritten_data()
{
    QTest::addColumn<qint64>("over"); // bytes past the limit; 0: the limit exactly
    QTest::newRow("the limit exactly") << qint64(0);
    QTest::newRow("a byte over") << qint64(1);
    QTest::newRow("a release of 60,000 files") << qint64(-1);
}

// Whatever the journal writes, its reader takes back: one it would refuse (a next start
// would call it untrusted) is never written.
void tst_Removal::journalBoundedWhereItIsWritten()
{
    QFETCH(qint64, over);
    InstallJournal journal;
    journal.state = InstallJournal::State::Extracting;
    journal.moved = {QStringLiteral("Windows"), QStringLiteral("Autorun.inf")};
    // About as long as a name and its line in the manifest take in a journal.
    const QString padding(260, QLatin1Char('n'));
    for (int i = 0; i < 60000; ++i)
        journal.written.append(QStringLiteral("Windows/plugins/library%1/%2 %1.dll").arg(i).arg(padding));
    if (over >= 0) {
        // Names left out until it fits, then a last one that brings it to the limit and over.
        const qint64 whole = journal.serializedSize();
        QVERIFY(whole > InstallJournal::sizeLimit);
        journal.written = journal.written.mid(0, int(journal.written.size() * InstallJournal::sizeLimit / whole) - 10);
        journal.written.append(QStringLiteral("last"));
        const qint64 short_ = InstallJournal::sizeLimit + over - journal.serializedSize();
        QVERIFY(short_ >= 0);
        journal.written.last() += QString(short_, QLatin1Char('x'));
        QCOMPARE(journal.serializedSize(), InstallJournal::sizeLimit + over);
    }
    QVERIFY(journal.serializedSize() > 0);

    // An earlier journal stays as it was when the new one is refused.
    InstallJournal earlier;
    earlier.written = {QStringLiteral("Windows/TavoStudio.exe")};
    QString error;
    QVERIFY2(earlier.write(drive->path(), &error), qPrintable(error));

    const bool fits = journal.serializedSize() <= InstallJournal::sizeLimit;
    error.clear();
    QCOMPARE(journal.write(drive->path(), &error), fits);
    QCOMPARE(error.isEmpty(), fits);
    const std::optional<InstallJournal> read = InstallJournal::read(drive->path(), &error);
    QVERIFY(read);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(read->written, fits ? journal.written : earlier.written);
    QCOMPARE(read->state, fits ? journal.state : earlier.state);
    QCOMPARE(QFileInfo(drive->filePath(InstallJournal::fileName())).size(),
             fits ? journal.serializedSize() : earlier.serializedSize());
}

QTEST_MAIN(tst_Removal)
#include "tst_removal.moc"
