// What an update plans once the release's list of files is in, on folders standing in for
// the stick: each of its ends, what it leaves to fetch and to keep, and what it changed.
// Names in another case again on a mounted exFAT stick, where the machine can mount one.
#include "installjournal.h"
#include "previousinstallation.h"
#include "releasedocuments.h"
#include "releasemanifest.h"
#include "releasesignature.h"
#include "testarchive.h"
#include "testsigningkey.h"
#include "updateplan.h"
#include "uncachedread.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cerrno>

using namespace testarchive;

namespace {
// Paths as the release spells them, with forward slashes and no leading one. The rows expect them
// in this spelling even where the stick's folder is "windows".
const QString autorun = QStringLiteral("Autorun.inf");
const QString exe = QStringLiteral("Windows/TavoStudio.exe");
const QString dll = QStringLiteral("Windows/plugins/a.dll");

// Feeds both the zip that gets signed and the tree laid on the stick, so a row without a fixture
// starts with exactly the release's files.
[[maybe_unused]] QList<Entry> releaseEntries()
{
    return {
        file("Autorun.inf", "[autorun]\r\n"),
        file("Windows/TavoStudio.exe", "new program"),
        file("Windows/plugins/a.dll", "new plugin"),
    };
}

// The tree with its Windows folder spelled in lower case.
Tree lowerCased(const Tree &files)
{
    Tree spelled;
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        QString path = it.key();
        // The prefix and its replacement are both seven characters, so the rest of the path stays:
        // "Windows/plugins/a.dll" becomes "windows/plugins/a.dll", while "Autorun.inf" passes
        // through untouched.
        if (path.startsWith(QLatin1String("Windows")))
            path.replace(0, 7, QStringLiteral("windows"));
        spelled.insert(path, it.value());
    }
    return spelled;
}

// The way back from lowerCased(), applied to the tree read before the plan ran. It gives what a
// row marked "renamed" must find afterwards: other names, the same contents.
Tree upperCased(const Tree &files)
{
    Tree spelled;
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        QString path = it.key();
        if (path.startsWith(QLatin1String("windows")))
            path.replace(0, 7, QStringLiteral("Windows"));
        spelled.insert(path, it.value());
    }
    return spelled;
}
} // namespace

// One signed release is made for the whole run and only read after that. Each row of codes_data()
// then gets its own folder from init(), and codes() is the one body that runs them all.
class tst_UpdatePlan : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void codes_data();
    void codes();

private:
    // Replaced before each row, which deletes the previous row's folder with everything the plan
    // left in it.
    std::unique_ptr<QTemporaryDir> temp;
    QString drive;
    // The release's entry out of the signed version document. A journal the plan leaves behind
    // must carry this same object.
    QJsonObject line;
    // Kept as the publishing tool wrote it, since the journal is compared with these bytes and not
    // with a parsed form.
    QByteArray manifestBytes;
    ReleaseManifest manifest;
};

// A skip here skips the rows too, as Qt Test runs no test function after initTestCase() has
// skipped.
void tst_UpdatePlan::initTestCase()
{
#if !defined(TAVO_TEST_PYTHON) || !defined(TAVO_TEST_HOST_DIR)
    QSKIP("no Python to run the publishing tool with");
#else
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString zip = work.filePath(QStringLiteral("release.zip"));
    QString error = writeZip(zip, releaseEntries());
    QVERIFY2(error.isEmpty(), qPrintable(error));
    manifestBytes = manifestByPublisher(QStringLiteral(TAVO_TEST_PYTHON), QStringLiteral(TAVO_TEST_HOST_DIR), zip,
                                        QStringLiteral("6.1"), &error);
    QVERIFY2(!manifestBytes.isEmpty(), qPrintable(error));
    QFile package(zip);
    QVERIFY(package.open(QIODevice::ReadOnly));
    TestSigningKey key;
    QVERIFY2(key.generate(&error), qPrintable(error));
    const QByteArray document =
        signedVersionJsonV3(key, QStringLiteral("6.1"), package.readAll(), manifestBytes, 4, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // A missing member would give an empty object here and no error of its own, so
    // readSignedRelease() below is the first check on what was taken out.
    line = QJsonDocument::fromJson(document).object().value(QLatin1String("duno6")).toObject();
    SignedRelease release;
    QVERIFY2(readSignedRelease(line, {key.publicKey()}, &release, &error), qPrintable(error));
    // Read against the signed release, not by itself. The check that follows leaves the function
    // before an empty optional could be dereferenced.
    const std::optional<ReleaseManifest> read = ReleaseManifest::read(manifestBytes, release, &error);
    QVERIFY2(read, qPrintable(error));
    manifest = *read;
#endif
}

void tst_UpdatePlan::init()
{
    temp = std::make_unique<QTemporaryDir>();
    QVERIFY(temp->isValid());
    drive = temp->filePath(QStringLiteral("stick"));
    QVERIFY(QDir().mkpath(drive));
}

void tst_UpdatePlan::codes_data()
{
    // Names the one thing codes() changes before or during the plan. The empty name matches none
    // of its branches, so the files stay as laid out.
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<bool>("caseless"); // on the exFAT stick, its Windows folder in lower case
    QTest::addColumn<UpdatePlan::Code>("code");
    // Compared by position, as is the list of kept files, so the order within a row counts.
    QTest::addColumn<QStringList>("wanted");
    QTest::addColumn<QStringList>("kept");
    QTest::addColumn<QString>("after"); // "": as before; "renamed": in the release's spelling; "journal": one more

    using C = UpdatePlan::Code;
    const QStringList none;
    const QStringList all = {autorun, exe, dll};
    QTest::newRow("the release exactly: only the record") << "" << false << C::Exact << none << all << "";
    // "old plugin" and "new plugin" are both ten bytes long, so the size alone cannot tell them
    // apart and the contents have to be compared.
    QTest::newRow("a file of other bytes") << "changed" << false << C::Done << QStringList{dll}
                                           << QStringList{autorun, exe} << "";
    QTest::newRow("a file missing") << "missing" << false << C::Done << QStringList{dll} << QStringList{autorun, exe}
                                    << "";
    QTest::newRow("an old file besides: nothing to fetch, an update still")
        << "old file" << false << C::Done << none << all << "";
    QTest::newRow("a file that cannot be read: the whole package") << "unreadable" << false << C::Whole << none
                                                                   << none << "";
    QTest::newRow("the release, and an installation not put right")
        << "journal" << false << C::Interrupted << none << none << "";
    QTest::newRow("another volume at the root") << "another volume" << false << C::WentAway << none << none << "";
    QTest::newRow("another volume once compared") << "away once read" << false << C::WentAway << none << none << "";
    QTest::newRow("cancelled while it reads") << "cancel" << false << C::Cancelled << none << none << "";

    QTest::newRow("in another case: renamed, only the record") << "" << true << C::Exact << none << all << "renamed";
    QTest::newRow("in another case, a file of other bytes")
        << "changed" << true << C::Done << QStringList{dll} << QStringList{autorun, exe} << "renamed";
    QTest::newRow("in another case, and an installation not put right: not renamed")
        << "journal" << true << C::Interrupted << none << none << "";
    // The one row where the plan may leave a file of its own: the journal, which records the
    // rename still to be put right.
    QTest::newRow("in another case, a rename that cannot be undone")
        << "rename blocked" << true << C::Failed << none << none << "journal";
}

void tst_UpdatePlan::codes()
{
    QFETCH(QString, fixture);
    QFETCH(bool, caseless);
    QFETCH(UpdatePlan::Code, code);
    QFETCH(QStringList, wanted);
    QFETCH(QStringList, kept);
    QFETCH(QString, after);
    if (caseless) {
        const QString exfat = qEnvironmentVariable("TAVO_TEST_EXFAT_STICK");
        if (exfat.isEmpty())
            QSKIP("no exFAT stick mounted for this run (tests/window/on-exfat-stick.sh mounts one as root)");
        drive = exfat;
        // Empties whatever folder the variable names, so it must hold nothing worth keeping. The
        // result goes unchecked because a mount point itself cannot be removed; mkpath() accepts a
        // folder that is still there.
        QDir(drive).removeRecursively();
        QVERIFY(QDir().mkpath(drive));
    }
    const Tree release = expectedTree(releaseEntries());
    QVERIFY(makeFiles(drive, caseless ? lowerCased(release) : release));
    const QString windows = caseless ? QStringLiteral("windows") : QStringLiteral("Windows");
    // Only "changed" runs with both spellings and so needs the variable. "rename blocked" puts a
    // file where the renaming would put its intermediate name.
    if (fixture == QLatin1String("changed"))
        QVERIFY(writeFile(drive + QLatin1Char('/') + windows + QStringLiteral("/plugins/a.dll"), "old plugin"));
    else if (fixture == QLatin1String("missing"))
        QVERIFY(QFile::remove(drive + QLatin1Char('/') + dll));
    else if (fixture == QLatin1String("old file"))
        QVERIFY(writeFile(drive + QStringLiteral("/Windows/old.dll"), "old"));
    else if (fixture == QLatin1String("rename blocked"))
        QVERIFY(writeFile(drive + QLatin1Char('/') + InstallJournal::renamingName(QStringLiteral("Windows")), "x"));
    // A journal already on the stick stands for an installation that stopped while extracting,
    // with the program as its one written file.
    if (fixture == QLatin1String("journal")) {
        InstallJournal journal;
        journal.state = InstallJournal::State::Extracting;
        journal.written = {exe};
        QString error;
        QVERIFY2(journal.write(drive, &error), qPrintable(error));
    }
    // Taken after the fixture is in place, so a blocking file or an earlier journal counts as
    // there before and must survive the plan.
    const Tree before = tree(drive);

    // Shared and atomic because the reader sets it off the test's thread while the stick's
    // callback reads it. Starting true means the volume is wrong from the first look.
    const auto away = std::make_shared<std::atomic<bool>>(fixture == QLatin1String("another volume"));
    const Stick stick(drive, QStringLiteral("the stick"), [away](const QString &) {
        return away->load() ? QStringLiteral("another stick") : QStringLiteral("the stick");
    });
    // The reader has to exist before the plan that takes it, so it captures this pointer by
    // reference; the pointer is set before start() lets any read happen.
    UpdatePlan *running = nullptr;
    auto device = std::make_shared<UncachedReader>();
    const auto reader = [&, device](const QString &path, const StickComparison::Consumer &consume) {
        if (fixture == QLatin1String("unreadable") && path.endsWith(QLatin1String("TavoStudio.exe")))
            return int(EIO);
        // Blocks until the test's thread has run cancel(), which it does inside finished.wait(),
        // so the read goes on only once the cancellation is in. Called from the plan's own thread,
        // this would deadlock.
        if (fixture == QLatin1String("cancel"))
            QMetaObject::invokeMethod(running, &UpdatePlan::cancel, Qt::BlockingQueuedConnection);
        const int error = device->read(path.toUtf8().toStdString(), consume);
        // Switched only after a read has gone through, so the volume still matched when the
        // comparison began.
        if (fixture == QLatin1String("away once read"))
            away->store(true);
        return error;
    };
    UpdatePlan plan(stick, manifest, manifestBytes, line, reader);
    running = &plan;
    // Both spies are attached before start(), so no signal is missed.
    QSignalSpy progress(&plan, &UpdatePlan::progress);
    QSignalSpy finished(&plan, &UpdatePlan::finished);
    plan.start();
    // wait() counts only a signal that comes after it is called, so the plan must finish through
    // the event loop and not within start().
    QVERIFY(finished.wait(20000));
    QCOMPARE(finished.size(), 1);
    QCOMPARE(plan.result().as<UpdatePlan::Code>(), code);
    if (code == UpdatePlan::Code::Whole)
        QCOMPARE(plan.result().path, QDir::toNativeSeparators(drive + QLatin1Char('/') + exe));
    // The sizes come first, so that at(i) below stays in range.
    QCOMPARE(plan.plan().wanted.size(), wanted.size());
    for (qsizetype i = 0; i < wanted.size(); ++i)
        QCOMPARE(plan.plan().wanted.at(i).path, wanted.at(i));
    QCOMPARE(plan.plan().kept, kept);
    // Left out where the volume was another one from the start. In the plain folder the rule
    // depends on the file system under it, so it is asked for and not assumed.
    if (code != UpdatePlan::Code::WentAway || fixture != QLatin1String("another volume"))
        QCOMPARE(plan.plan().caseRule, caseless ? Qt::CaseInsensitive : PreviousInstallation::caseRuleOf(drive));
    // The comparison's reading is the plan's progress, up to all it read.
    if (code == UpdatePlan::Code::Done || code == UpdatePlan::Code::Exact) {
        QVERIFY(!progress.isEmpty());
        QCOMPARE(progress.last().at(0).toLongLong(), progress.last().at(1).toLongLong());
        // Without this, a last report of 0 out of 0 would pass the comparison above.
        QVERIFY(progress.last().at(1).toLongLong() > 0);
    }

    // Nothing changes but the names put in the release's spelling, and the probe leaves nothing.
    Tree expected = before;
    if (after == QLatin1String("renamed"))
        expected = upperCased(before);
    const Tree now = tree(drive);
    // The journal's bytes are not predicted: its fields are checked one by one, then the file is
    // copied into the expected tree so that the final comparison still covers all the others.
    if (after == QLatin1String("journal")) {
        QVERIFY(now.contains(InstallJournal::fileName()));
        QString journalError;
        const std::optional<InstallJournal> left = InstallJournal::read(drive, &journalError);
        QVERIFY(left);
        QCOMPARE(left->renamed.size(), 1);
        QCOMPARE(left->renamed.first().to, QStringLiteral("Windows"));
        QCOMPARE(left->release, line);
        QCOMPARE(left->manifest, manifestBytes);
        expected.insert(InstallJournal::fileName(), now.value(InstallJournal::fileName()));
    }
    COMPARE_TREES(now, expected);
}

QTEST_MAIN(tst_UpdatePlan)
#include "tst_updateplan.moc"
