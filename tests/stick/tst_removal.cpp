// Removal of the previous installation: what goes, what stays, the progress it shows,
// and where a cancel takes effect; its set-aside, undo and clean-up.
#include "completion.h"
#include "installjournal.h"
#include "previousinstallation.h"
#include "removal.h"
#include "setaside.h"
#include "testarchive.h"
#include "undo.h"

#include <QDir>
#include <QElapsedTimer>

#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTemporaryFile>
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

// A folder of the machine as the stick, found and still there.
Stick stickAt(const QString &root)
{
    const QString identity = QStringLiteral("the test's volume");
    return Stick(root, identity, [identity](const QString &) { return identity; });
}

// Starts job and handles events until it has finished; its result, code -1 if it did not
// finish within a minute.
JobResult run(Job &job)
{
    QSignalSpy finished(&job, &Job::finished);
    job.start();
    if (!finished.wait(60000)) {
        JobResult none;
        none.code = -1;
        return none;
    }
    return job.result();
}

// A Cancel asked of job on the GUI thread, as the window's click asks it, once moved items
// are aside; then also() there. The set-aside waits between the two items meanwhile.
void cancelOnceAside(SetAside &job, int moved, std::function<void()> also = {})
{
    SetAside *target = &job;
    job.setAfterEachItem([target, moved, also](int count) {
        if (count != moved)
            return;
        QMetaObject::invokeMethod(
            target,
            [target, also] {
                target->cancel();
                if (also)
                    also();
            },
            Qt::BlockingQueuedConnection);
    });
}

// An installation of two program files and a runtime folder interrupted while it wrote them:
// the old ones aside under the journal, the new ones and a pending file of the kit's in
// their place. Returns the stick as it was before; empty when it could not be made.
Tree interruptedInstallation(const QString &root)
{
    if (!makeFiles(root, {{"Windows/A.dll", "old A"},
                          {"Windows/B.dll", "old B"},
                          {"Windows/platforms/p.dll", "old p"},
                          {"Windows/settings.ini", "user settings"}}))
        return {};
    const Tree before = testarchive::tree(root);
    const QStringList entries = {"Windows/A.dll", "Windows/B.dll", "Windows/platforms/", "Windows/platforms/q.dll"};
    PreviousInstallation installation(root);
    SetAside setAside(stickAt(root), installation.plan(entries, installation.itemsToSetAside(entries)));
    if (run(setAside).as<SetAside::Code>() != SetAside::Done)
        return {};
    if (!makeFiles(root, {{"Windows/A.dll", "new A"},
                          {"Windows/B.dll", "new B"},
                          {"Windows/platforms/q.dll", "new q"},
                          {"Windows/platforms/q.dll.ck0badf00d", "half of q"}}))
        return {};
    return before;
}

// Starts the recovery again and again, each start allowed one step more than the last,
// until one is not stopped; how many starts that took.
int recoverStepByStep(const QString &root, PreviousInstallation::Recovery *recovery)
{
    int starts = 0;
    do {
        int steps = 0;
        const int allowed = starts++;
        *recovery = PreviousInstallation::recover(root, [&steps, allowed] { return steps++ < allowed; });
    } while (recovery->outcome == PreviousInstallation::Recovery::Outcome::Stopped && starts < 50);
    return starts;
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
    void undoStoppedAndStartedAgain_data();
    void undoStoppedAndStartedAgain();
    void cleanupStoppedAndStartedAgain_data();
    void cleanupStoppedAndStartedAgain();
    void cancelledPutBackStartedAgain_data();
    void cancelledPutBackStartedAgain();
    void onlyTheKitsPendingFilesGo();
    void staleJournalTemporaries_data();
    void staleJournalTemporaries();
    void journalWithoutReleaseNamesOnlyTheInstallation_data();
    void journalWithoutReleaseNamesOnlyTheInstallation();
    void journalBoundedWhereItIsWritten_data();
    void journalBoundedWhereItIsWritten();
    void installerTemporariesGo_data();
    void installerTemporariesGo();
    void recordGoesAsideWithTheInstallation_data();
    void recordGoesAsideWithTheInstallation();
    void nothingChangesOnAnotherVolume_data();
    void nothingChangesOnAnotherVolume();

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

    Removal removal(stickAt(drive->path()));
    QSignalSpy progress(&removal, &Job::progress);
    QSignalSpy status(&removal, &Removal::partChanged);
    QCOMPARE(run(removal).as<Removal::Code>(), Removal::Done);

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

    Removal removal(stickAt(drive->path()));
    QSignalSpy spy(&removal, &Job::progress);
    QCOMPARE(run(removal).as<Removal::Code>(), Removal::Done);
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

    Removal removal(stickAt(drive->path()));
    bool queued = false;
    bool runningWhenAsked = false;
    connect(&removal, &Job::progress, this, [&](qint64 value) {
        if (!queued && value == cancelAtValue) {
            queued = true;
            QMetaObject::invokeMethod(this, [&] {
                removal.cancel();
                // Asked is not stopped: the removal runs on to its next cancel point.
                runningWhenAsked = removal.isRunning();
            }, Qt::QueuedConnection);
        }
    });
    QCOMPARE(run(removal).as<Removal::Code>(), Removal::Cancelled);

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
    Removal removal(stickAt(drive->path() + QStringLiteral("/stick")));
    QCOMPARE(run(removal).as<Removal::Code>(), Removal::Done);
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
    Removal job(stickAt(drive->path()));
    QCOMPARE(run(job).as<Removal::Code>(), Removal::Done);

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
    Removal job(stickAt(drive->path()));
    QCOMPARE(run(job).as<Removal::Code>(), Removal::Done);
    QCOMPARE(testarchive::tree(music), [&] {
        Tree expected = songs;
        expected.insert(QStringLiteral("deep/"), {});
        return expected;
    }());
#endif
}

// The journal's write may wait for the disk (its flush behind a large download, a scanner
// holding the file): the window goes on meanwhile, the set-aside on its own thread. Here
// every attempt fails, a folder in the journal's place, with the waits between the attempts.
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
    SetAside setAside(stickAt(drive->path()), removal.plan(entries, items));
    const JobResult result = run(setAside);
    const qint64 elapsed = took.elapsed();
    QCOMPARE(result.as<SetAside::Code>(), SetAside::Failed);
    QVERIFY2(result.detail.contains(QLatin1String("journal")), qPrintable(result.detail));
    QVERIFY2(elapsed >= 150, qPrintable(QString::number(elapsed)));
    QVERIFY2(ticks >= 5, qPrintable(QStringLiteral("%1 ticks in %2 ms").arg(ticks).arg(elapsed)));
    // Nothing was set aside without a journal to put it back by.
    QVERIFY(QFileInfo(drive->filePath(entries.first())).isFile());
    QVERIFY(!QFileInfo::exists(drive->filePath(InstallJournal::holdingName())));
}

void tst_Removal::undoStoppedAndStartedAgain_data()
{
    // stop: the first recovery's tick stops it at step; refuse: at step the place the next
    // item goes back to is taken, and freed before the next start; every step: each start
    // is allowed one step more than the last.
    QTest::addColumn<QString>("interruption");
    QTest::addColumn<int>("step");

    // The steps: the three new files deleted, the runtime folder, B and A put back, the
    // journal settled.
    QTest::newRow("stopped before anything") << "stop" << 1;
    QTest::newRow("stopped after the first deletion") << "stop" << 2;
    QTest::newRow("stopped after the second deletion") << "stop" << 3;
    QTest::newRow("stopped after the last deletion") << "stop" << 4;
    QTest::newRow("stopped after the folder went back") << "stop" << 5;
    QTest::newRow("stopped after B went back") << "stop" << 6;
    QTest::newRow("stopped before the journal is settled") << "stop" << 7;
    QTest::newRow("A's place taken when it goes back") << "refuse" << 6;
    QTest::newRow("stopped at every step in turn") << "every step" << 0;
}

// A recovery stopped anywhere, or failed, and started again ends as one that ran through:
// the old files back as they were, nothing of the new installation left.
void tst_Removal::undoStoppedAndStartedAgain()
{
    QFETCH(QString, interruption);
    QFETCH(int, step);
    using Outcome = PreviousInstallation::Recovery::Outcome;
    const Tree before = interruptedInstallation(drive->path());
    QVERIFY(!before.isEmpty());

    PreviousInstallation::Recovery recovery;
    if (interruption == QLatin1String("every step")) {
        QVERIFY(recoverStepByStep(drive->path(), &recovery) > 1);
    } else {
        const bool refuse = interruption == QLatin1String("refuse");
        const QString inTheWay = drive->filePath(QStringLiteral("Windows/A.dll"));
        int ticks = 0;
        const PreviousInstallation::Recovery first = PreviousInstallation::recover(drive->path(), [&] {
            if (++ticks != step)
                return ticks < step || refuse;
            return refuse && testarchive::writeFile(inTheWay, "in the way");
        });
        QCOMPARE(first.outcome, refuse ? Outcome::Failed : Outcome::Stopped);
        QVERIFY(InstallJournal::exists(drive->path()));
        if (refuse)
            QVERIFY(QFile::remove(inTheWay));
        recovery = PreviousInstallation::recover(drive->path());
    }
    QCOMPARE(recovery.outcome, Outcome::Recovered);
    COMPARE_TREES(testarchive::tree(drive->path()), before);
}

void tst_Removal::cleanupStoppedAndStartedAgain_data()
{
    QTest::addColumn<int>("step"); // the tick the first clean-up stops at; 0: each start one more
    // The holding folder's five names and the leftover's three, each before it goes, then
    // the journal settled.
    for (int step = 1; step <= 8; ++step)
        QTest::addRow("stopped before deletion %d", step) << step;
    QTest::newRow("stopped before the journal is settled") << 9;
    QTest::newRow("stopped at every step in turn") << 0;
}

// The clean-up of a complete installation stops where it is asked to, and the next start
// finishes it: the holding folder and an earlier one left over gone, the journal gone.
void tst_Removal::cleanupStoppedAndStartedAgain()
{
    QFETCH(int, step);
    using Outcome = PreviousInstallation::Recovery::Outcome;
    const Tree installed = {{"Windows/A.dll", "new A"}, {"Windows/platforms/q.dll", "new q"}};
    QVERIFY(makeFiles(drive->path(), installed));
    QVERIFY(makeFiles(drive->path(), {{".tavo-previous/Windows/A.dll", "old A"},
                                      {".tavo-previous/Windows/platforms/p.dll", "old p"},
                                      {".tavo-previous-2/Windows/x.dll", "older"}}));
    InstallJournal journal;
    journal.state = InstallJournal::State::Complete;
    journal.moved = {QStringLiteral("Windows/A.dll"), QStringLiteral("Windows/platforms")};
    journal.written = {QStringLiteral("Windows/A.dll"), QStringLiteral("Windows/platforms/q.dll")};
    journal.created = {QStringLiteral("Windows/platforms")};
    journal.leftovers = {QStringLiteral(".tavo-previous-2")};
    QString error;
    QVERIFY2(journal.write(drive->path(), &error), qPrintable(error));

    PreviousInstallation::Recovery recovery;
    if (step == 0) {
        QVERIFY(recoverStepByStep(drive->path(), &recovery) > 1);
    } else {
        int ticks = 0;
        const PreviousInstallation::Recovery first =
            PreviousInstallation::recover(drive->path(), [&ticks, step] { return ++ticks < step; });
        QCOMPARE(first.outcome, Outcome::Stopped);
        QVERIFY(InstallJournal::exists(drive->path()));
        recovery = PreviousInstallation::recover(drive->path());
    }
    QCOMPARE(recovery.outcome, Outcome::Recovered);
    COMPARE_TREES(testarchive::tree(drive->path()), (Tree{{"Windows/", {}},
                                                          {"Windows/A.dll", "new A"},
                                                          {"Windows/platforms/", {}},
                                                          {"Windows/platforms/q.dll", "new q"}}));
}

void tst_Removal::cancelledPutBackStartedAgain_data()
{
    QTest::addColumn<int>("cancelAfter"); // the items aside when the cancel is asked, of three
    QTest::addColumn<bool>("taken");      // A's place is taken then, and freed before the next start
    QTest::newRow("after the first item, its place taken") << 1 << true;
    QTest::newRow("after the second item") << 2 << false;
    QTest::newRow("after the last item, the first one's place taken") << 3 << true;
}

// A cancelled set-aside puts back what it moved; what it could not put back the next start
// does, and the stick ends as it was.
void tst_Removal::cancelledPutBackStartedAgain()
{
    QFETCH(int, cancelAfter);
    QFETCH(bool, taken);
    QVERIFY(makeFiles(drive->path(), {{"Windows/A.dll", "old A"},
                                      {"Windows/B.dll", "old B"},
                                      {"Windows/platforms/p.dll", "old p"},
                                      {"Windows/settings.ini", "user settings"}}));
    const Tree before = testarchive::tree(drive->path());
    const QStringList entries = {"Windows/A.dll", "Windows/B.dll", "Windows/platforms/q.dll"};
    PreviousInstallation installation(drive->path());
    const QStringList items = installation.itemsToSetAside(entries);
    QCOMPARE(items.size(), 3);
    const QString inTheWay = drive->filePath(QStringLiteral("Windows/A.dll"));
    SetAside setAside(stickAt(drive->path()), installation.plan(entries, items));
    cancelOnceAside(setAside, cancelAfter, [&] {
        if (taken)
            QVERIFY(testarchive::writeFile(inTheWay, "in the way"));
    });
    QSignalSpy progress(&setAside, &Job::progress);
    QCOMPARE(run(setAside).as<SetAside::Code>(), SetAside::Cancelled);
    // Every item's step showed, up to the one the cancel came after.
    QList<int> shown{0};
    for (int moved = 1; moved <= cancelAfter; ++moved)
        shown.append(moved * 100 / 3);
    QCOMPARE(values(progress), shown);
    QCOMPARE(InstallJournal::exists(drive->path()), taken);
    if (taken) {
        QVERIFY(QFile::remove(inTheWay));
        QCOMPARE(PreviousInstallation::recover(drive->path()).outcome,
                 PreviousInstallation::Recovery::Outcome::Recovered);
    }
    COMPARE_TREES(testarchive::tree(drive->path()), before);
}

// The undo deletes the kit's pending files beside a file it deletes, by the exact names the
// kit makes, and nothing else of that name.
void tst_Removal::onlyTheKitsPendingFilesGo()
{
    QVERIFY(makeFiles(drive->path(), {{".tavo-previous/My Songs/a.tav", "user song"},
                                      {"My Songs/a.tav", "the package's"},
                                      {"My Songs/a.tav.ck0123abcd", "half of the package's"},
                                      {"My Songs/a.tav.ck-mine", "mine"},
                                      {"My Songs/a.tav.ck0123abcde", "mine too"},
                                      {"My Songs/a.tav.ck0123abcg", "mine as well"}}));
    InstallJournal journal;
    journal.state = InstallJournal::State::Extracting;
    journal.moved = {QStringLiteral("My Songs/a.tav")};
    journal.written = {QStringLiteral("My Songs/a.tav")};
    QString error;
    QVERIFY2(journal.write(drive->path(), &error), qPrintable(error));

    Undo undo(stickAt(drive->path()), journal);
    const JobResult undone = run(undo);
    QCOMPARE(undone.as<Undo::Code>(), Undo::Done);
    QCOMPARE(undone.detail, QString());
    COMPARE_TREES(testarchive::tree(drive->path()), (Tree{{"My Songs/", {}},
                                                          {"My Songs/a.tav", "user song"},
                                                          {"My Songs/a.tav.ck-mine", "mine"},
                                                          {"My Songs/a.tav.ck0123abcde", "mine too"},
                                                          {"My Songs/a.tav.ck0123abcg", "mine as well"}}));
}

void tst_Removal::staleJournalTemporaries_data()
{
    QTest::addColumn<QString>("journal"); // none, interrupted, untrusted
    QTest::addColumn<bool>("removed");    // the stale temporary goes
    QTest::newRow("no journal") << "none" << true;
    QTest::newRow("a journal undone") << "interrupted" << true;
    QTest::newRow("a journal not trusted") << "untrusted" << false;
}

// A kill while the journal was being replaced leaves the temporary file it was written to
// (six letters after the journal's name): the next start deletes it and nothing like it.
void tst_Removal::staleJournalTemporaries()
{
    QFETCH(QString, journal);
    QFETCH(bool, removed);
    Tree expected;
    if (journal == QLatin1String("interrupted")) {
        expected = interruptedInstallation(drive->path());
        QVERIFY(!expected.isEmpty());
    } else if (journal == QLatin1String("untrusted")) {
        InstallJournal planted;
        planted.state = InstallJournal::State::Extracting;
        planted.written = {QStringLiteral("../outside.dll")};
        QString error;
        QVERIFY2(planted.write(drive->path(), &error), qPrintable(error));
    }
    const Tree alike = {{".tavo-install.json.ZnScc1", "mine"},
                        {".tavo-install.json.ZnSccSx", "mine"},
                        {".tavo-install.json.old", "mine"},
                        {".tavo-install.json.AbCdEf/x", "mine"}};
    QVERIFY(makeFiles(drive->path(), alike));
    QVERIFY(testarchive::writeFile(drive->filePath(QStringLiteral(".tavo-install.json.ZnSccS")), "{\"state\":"));
    if (journal != QLatin1String("interrupted"))
        expected = testarchive::tree(drive->path());
    else
        expected.insert(alike);
    if (removed)
        expected.remove(QStringLiteral(".tavo-install.json.ZnSccS"));
    expected.insert(QStringLiteral(".tavo-install.json.AbCdEf/"), {});

    PreviousInstallation::recover(drive->path());
    COMPARE_TREES(testarchive::tree(drive->path()), expected);
}

void tst_Removal::journalWithoutReleaseNamesOnlyTheInstallation_data()
{
    QTest::addColumn<QStringList>("written");
    QTest::addColumn<QStringList>("created");
    QTest::addColumn<QString>("refused"); // the name not acted on; empty: undone

    const QStringList own = {"Autorun.inf", "Windows/TavoStudio.exe", "Windows/Qt6Core.DLL",
                             "Windows/platforms/qwindows.dll", "Windows/translations/de/x.qm",
                             "OSX/TavoLive.app/Contents/Info.plist"};
    const QStringList ownFolders = {"Windows", "Windows/platforms", "Windows/translations", "Windows/translations/de",
                                    "OSX", "OSX/TavoLive.app", "OSX/TavoLive.app/Contents"};
    QTest::newRow("the program, its runtime folders and the bundle") << own << ownFolders << QString();
    QTest::newRow("a user's file") << (own + QStringList{"My Songs/a.tav"}) << ownFolders << "My Songs/a.tav";
    QTest::newRow("a file in a folder of Windows the removal keeps")
        << (own + QStringList{"Windows/plugins/a.dll"}) << ownFolders << "Windows/plugins/a.dll";
    QTest::newRow("a settings file beside the program")
        << (own + QStringList{"Windows/settings.ini"}) << ownFolders << "Windows/settings.ini";
    QTest::newRow("a file beside the bundle")
        << (own + QStringList{"OSX/readme.txt"}) << ownFolders << "OSX/readme.txt";
    QTest::newRow("a folder the removal keeps")
        << own << (ownFolders + QStringList{"Windows/projects"}) << "Windows/projects";
    QTest::newRow("a folder named like the bundle")
        << own << (ownFolders + QStringList{"OSX/TavoLive.application"}) << "OSX/TavoLive.application";
}

// A journal without the signed release it was made for (an earlier installer's, or one
// planted) is acted on only where it names what a removal would delete anyway.
void tst_Removal::journalWithoutReleaseNamesOnlyTheInstallation()
{
    QFETCH(QStringList, written);
    QFETCH(QStringList, created);
    QFETCH(QString, refused);
    QVERIFY(makeFiles(drive->path(), {{".tavo-previous/Windows/TavoStudio.exe", "old program"}}));
    QVERIFY(makeFiles(drive->path(), filesHolding(written, "new")));
    for (const QString &folder : created)
        QVERIFY(QDir(drive->path()).mkpath(folder));
    InstallJournal journal;
    journal.state = InstallJournal::State::Extracting;
    journal.moved = {QStringLiteral("Windows/TavoStudio.exe")};
    journal.written = written;
    journal.created = created;
    QString error;
    QVERIFY2(journal.write(drive->path(), &error), qPrintable(error));
    const Tree before = testarchive::tree(drive->path());

    const PreviousInstallation::Recovery recovery = PreviousInstallation::recover(drive->path());
    if (!refused.isEmpty()) {
        QCOMPARE(recovery.outcome, PreviousInstallation::Recovery::Outcome::Untrusted);
        QCOMPARE(recovery.entry, refused);
        COMPARE_TREES(testarchive::tree(drive->path()), before);
        return;
    }
    QCOMPARE(recovery.outcome, PreviousInstallation::Recovery::Outcome::Recovered);
    COMPARE_TREES(testarchive::tree(drive->path()),
                  (Tree{{"Windows/", {}}, {"Windows/TavoStudio.exe", "old program"}}));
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

void tst_Removal::installerTemporariesGo_data()
{
    QTest::addColumn<QString>("journal"); // none, interrupted
    QTest::newRow("no journal") << "none";
    QTest::newRow("a journal undone") << "interrupted";
}

// A kill leaves the installer's own temporaries at the root: the record's atomic write, the
// case probe and the write probe. The next start deletes exactly those regular files at the
// root, and nothing that only looks like one.
void tst_Removal::installerTemporariesGo()
{
    QFETCH(QString, journal);
    const Tree stays = {{".tavo-release.json.old", "mine"},
                        {".tavo-release.json.AbCdEfG", "mine"},
                        {".tavo-case-check-abcdefg", "mine"},
                        {".tavo-case-check-ABCDEFGH", "mine"},
                        {"x.tavo-case-check-abcdefgh", "mine"},
                        {"tavo-write-check-AbC", "mine"},
                        {"tavo-write-check-AbCdEf/x", "mine"},
                        {"Windows/.tavo-case-check-abcdefgh", "mine"}};
    QVERIFY(makeFiles(drive->path(), stays));
    QTemporaryDir outside;
    QVERIFY(outside.isValid());
    const QString target = outside.filePath(QStringLiteral("target"));
    QVERIFY(testarchive::writeFile(target, "not the stick's"));
#ifndef Q_OS_WIN
    QVERIFY(QFile::link(target, drive->filePath(QStringLiteral(".tavo-case-check-pointsto"))));
#endif
    // Undone, the interrupted installation leaves the stick as it was before it.
    Tree expected = testarchive::tree(drive->path());
    if (journal == QLatin1String("interrupted")) {
        expected = interruptedInstallation(drive->path());
        QVERIFY(!expected.isEmpty());
    }
    // The names as the installer makes them; the write probe by the same template.
    QVERIFY(testarchive::writeFile(drive->filePath(QStringLiteral(".tavo-release.json.ZnSccS")), "{\"duno6\""));
    QVERIFY(testarchive::writeFile(drive->filePath(QStringLiteral(".tavo-case-check-qwertyui")), ""));
    QString probeName;
    {
        // Gone as a killed installer's is, its handle with it.
        QTemporaryFile probe(drive->filePath(QStringLiteral("tavo-write-check-XXXXXX")));
        probe.setAutoRemove(false);
        QVERIFY(probe.open());
        probeName = probe.fileName();
    }
    QVERIFY(QFileInfo::exists(probeName));

    PreviousInstallation::recover(drive->path());
    COMPARE_TREES(testarchive::tree(drive->path()), expected);
    QFile untouched(target);
    QVERIFY(untouched.open(QIODevice::ReadOnly));
    QCOMPARE(untouched.readAll(), QByteArray("not the stick's"));
}

void tst_Removal::recordGoesAsideWithTheInstallation_data()
{
    QTest::addColumn<bool>("flag");   // the journal takes the record in
    QTest::addColumn<bool>("old");    // the stick has a record before
    QTest::addColumn<QString>("end"); // where the installation stops
    QTest::newRow("cancelled once everything is aside") << true << true << "cancelled";
    QTest::newRow("cancelled, no record before") << true << false << "cancelled";
    QTest::newRow("killed before the journal says extracting") << true << true << "setting aside";
    QTest::newRow("killed before the new record") << true << true << "extracting";
    QTest::newRow("killed once the new record is written") << true << true << "record written";
    QTest::newRow("killed once the first record is written") << true << false << "record written";
    QTest::newRow("complete") << true << true << "complete";
    QTest::newRow("an earlier build's journal leaves the record") << false << true << "extracting";
}

// The release record belongs to the installation it describes: the old one is set aside
// with it and comes back when it is undone, wherever the undo stops; a new one is kept only
// once the journal says complete.
void tst_Removal::recordGoesAsideWithTheInstallation()
{
    QFETCH(bool, flag);
    QFETCH(bool, old);
    QFETCH(QString, end);
    const QString record = QStringLiteral(".tavo-release.json");
    Tree files = {{"Windows/A.dll", "old A"}, {"Windows/settings.ini", "user settings"}};
    if (old)
        files.insert(record, "old record");
    QVERIFY(makeFiles(drive->path(), files));
    const Tree before = testarchive::tree(drive->path());
    const QStringList entries = {"Windows/A.dll"};
    PreviousInstallation installation(drive->path());
    InstallJournal journal = installation.plan(entries, installation.itemsToSetAside(entries));
    journal.record = flag;
    if (end == QLatin1String("cancelled")) {
        SetAside setAside(stickAt(drive->path()), journal);
        QCOMPARE(journal.moved.size(), 1);
        cancelOnceAside(setAside, 1);
        QCOMPARE(run(setAside).as<SetAside::Code>(), SetAside::Cancelled);
        QVERIFY(!InstallJournal::exists(drive->path()));
        COMPARE_TREES(testarchive::tree(drive->path()), before);
        return;
    }
    SetAside setAside(stickAt(drive->path()), journal);
    QCOMPARE(run(setAside).as<SetAside::Code>(), SetAside::Done);
    QCOMPARE(QFileInfo::exists(drive->filePath(record)), old && !flag);
    QCOMPARE(QFileInfo::exists(drive->filePath(journal.holding + QLatin1Char('/') + record)), old && flag);
    QString error;
    std::optional<InstallJournal> onStick = InstallJournal::read(drive->path(), &error);
    QVERIFY(onStick);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(onStick->record, flag);
    QCOMPARE(onStick->state, InstallJournal::State::Extracting);

    if (end == QLatin1String("setting aside")) {
        onStick->state = InstallJournal::State::SettingAside;
        QVERIFY2(onStick->write(drive->path(), &error), qPrintable(error));
    } else {
        QVERIFY(makeFiles(drive->path(), {{"Windows/A.dll", "new A"}}));
    }
    if (end == QLatin1String("record written") || end == QLatin1String("complete"))
        QVERIFY(makeFiles(drive->path(), {{record, "new record"}}));
    if (end == QLatin1String("complete")) {
        onStick->state = InstallJournal::State::Complete;
        QVERIFY2(onStick->write(drive->path(), &error), qPrintable(error));
        QCOMPARE(PreviousInstallation::recover(drive->path()).outcome,
                 PreviousInstallation::Recovery::Outcome::Recovered);
        COMPARE_TREES(testarchive::tree(drive->path()), (Tree{{"Windows/", {}},
                                                              {"Windows/A.dll", "new A"},
                                                              {"Windows/settings.ini", "user settings"},
                                                              {record, "new record"}}));
        return;
    }
    PreviousInstallation::Recovery recovery;
    recoverStepByStep(drive->path(), &recovery);
    QCOMPARE(recovery.outcome, PreviousInstallation::Recovery::Outcome::Recovered);
    COMPARE_TREES(testarchive::tree(drive->path()), before);
}

void tst_Removal::nothingChangesOnAnotherVolume_data()
{
    QTest::addColumn<QString>("job");
    QTest::addColumn<bool>("interrupted"); // the stick holds an installation set aside and half written
    QTest::newRow("removal") << "removal" << false;
    QTest::newRow("set-aside") << "set-aside" << false;
    QTest::newRow("undo") << "undo" << true;
    QTest::newRow("completion") << "completion" << true;
}

// Another volume in the stick's place (or none): no job deletes, moves or writes anything
// there, and each says the stick went away.
void tst_Removal::nothingChangesOnAnotherVolume()
{
    QFETCH(QString, job);
    QFETCH(bool, interrupted);
    const QStringList entries = {"Windows/A.dll"};
    if (interrupted)
        QVERIFY(!interruptedInstallation(drive->path()).isEmpty());
    else
        QVERIFY(makeFiles(drive->path(), {{"Autorun.inf", "old"}, {"Windows/A.dll", "old A"}}));
    QString error;
    const std::optional<InstallJournal> onStick =
        interrupted ? InstallJournal::read(drive->path(), &error) : std::nullopt;
    QVERIFY(!interrupted || (onStick && error.isEmpty()));
    const Tree before = testarchive::tree(drive->path());
    const Stick another(drive->path(), QStringLiteral("the stick found"),
                        [](const QString &) { return QStringLiteral("another volume"); });

    const PreviousInstallation installation(drive->path());
    std::unique_ptr<Job> running;
    int wentAway = -1;
    if (job == QLatin1String("removal")) {
        running = std::make_unique<Removal>(another);
        wentAway = Removal::WentAway;
    } else if (job == QLatin1String("set-aside")) {
        running = std::make_unique<SetAside>(another, installation.plan(entries, installation.itemsToSetAside(entries)));
        wentAway = SetAside::WentAway;
    } else if (job == QLatin1String("undo")) {
        running = std::make_unique<Undo>(another, *onStick);
        wentAway = Undo::WentAway;
    } else {
        running = std::make_unique<Completion>(another, std::nullopt, *onStick);
        wentAway = Completion::WentAway;
    }
    QCOMPARE(run(*running).code, wentAway);
    COMPARE_TREES(testarchive::tree(drive->path()), before);
}

QTEST_MAIN(tst_Removal)
#include "tst_removal.moc"
