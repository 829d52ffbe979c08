// The checks before anything on the stick changes, on their own: what they find on a folder
// standing in for the stick, and the plan of what is set aside. No window, no network.
#include "stickcheck.h"
#include "testarchive.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

// Makes the enum known to the meta-type system, through which the refusal column passes from
// outcomes_data() to outcomes(); the macro belongs at global scope.
Q_DECLARE_METATYPE(StickProblem::Kind)

using namespace testarchive;

namespace {
// A trailing slash marks a folder. The old installation has no Windows/sounds, so a fixture can
// put a file or a link at that path.
const QStringList entries = {"Autorun.inf",    "Windows/",         "Windows/TavoStudio.exe", "Windows/audio/",
                             "Windows/audio/a.wav", "Windows/sounds/", "Windows/sounds/s.wav"};
// A megabyte of it, which the removal frees.
const Tree oldInstallation = {{"Autorun.inf", "old"},
                              {"Windows/TavoStudio.exe", QByteArray(1024 * 1024, 'o')},
                              {"Windows/audio/old.wav", "old"}};
constexpr quint64 megabyte = 1024 * 1024;
} // namespace

class tst_StickCheck : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void outcomes_data();
    void outcomes();

private:
    std::unique_ptr<QTemporaryDir> stick;
};

// Runs before each row of outcomes(), so a row starts from the old installation alone; the
// assignment deletes the folder of the row before.
void tst_StickCheck::init()
{
    stick = std::make_unique<QTemporaryDir>();
    QVERIFY(stick->isValid());
    QVERIFY(makeFiles(stick->path(), oldInstallation));
}

void tst_StickCheck::outcomes_data()
{
    // Either a plain word or a kind and a path, as in "file:Windows/sounds"; an empty one leaves
    // the old installation as it is.
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<qint64>("freeMegabytes");
    QTest::addColumn<StickCheck::Code>("code");
    QTest::addColumn<QString>("problem"); // in the way: the path, with %1 the stick's root
    QTest::addColumn<StickProblem::Kind>("refusal");
    QTest::addColumn<bool>("settingAside");
    QTest::addColumn<QString>("holding");

    using O = StickCheck::Code;
    using K = StickProblem::Kind;
    QTest::newRow("room for both") << "" << qint64(100) << O::Done << "" << K::None << true << ".tavo-previous";
    // The new files fit only in what the old ones give back, so the check succeeds but plans no
    // setting aside.
    QTest::newRow("room once the old one is gone") << "" << qint64(1) << O::Done << "" << K::None << false << "";
    // The old installation's megabyte alone is less than package and reserve need together, so
    // removing it would not help either.
    QTest::newRow("no room at all") << "" << qint64(0) << O::DriveProblem
                                    << "" << K::NeedsRoom << false << "";
    QTest::newRow("another volume at the root") << "other volume" << qint64(100) << O::WentAway << "" << K::None << false << "";
    QTest::newRow("a file where a folder goes") << "file:Windows/sounds" << qint64(100) << O::InTheWay
                                                << "%1/Windows/sounds" << K::None << false << "";
    // The usual holding name is taken, so the plan moves on to the next one instead of mixing new
    // files with the leftover.
    QTest::newRow("an earlier clean-up's leftover") << "folder:.tavo-previous/Windows/x.dll" << qint64(100) << O::Done
                                                    << "" << K::None << true << ".tavo-previous-2";
    QTest::newRow("a journal not put right") << "journal" << qint64(100) << O::DriveProblem
                                             << "" << K::Interrupted << false << "";
#ifdef Q_OS_UNIX
    // Unix only, as QFile::link() makes a shortcut file on Windows. The link leads to a real
    // folder, so following it would hide the problem.
    QTest::newRow("a link on an entry's path") << "link:Windows/sounds" << qint64(100) << O::InTheWay
                                               << "%1/Windows/sounds" << K::None << false << "";
#endif
}

void tst_StickCheck::outcomes()
{
    QFETCH(QString, fixture);
    QFETCH(qint64, freeMegabytes);
    QFETCH(StickCheck::Code, code);
    QFETCH(QString, problem);
    QFETCH(StickProblem::Kind, refusal);
    QFETCH(bool, settingAside);
    QFETCH(QString, holding);
    const QString root = stick->path();
    // What follows the first colon: "file:Windows/sounds" gives "Windows/sounds", and "journal"
    // gives an empty string.
    const QString what = fixture.section(QLatin1Char(':'), 1);
    if (fixture.startsWith(QLatin1String("file:"))) {
        QVERIFY(writeFile(root + QLatin1Char('/') + what, "in the way"));
    } else if (fixture.startsWith(QLatin1String("folder:"))) {
        QVERIFY(makeFiles(root, {{what, "left"}}));
    } else if (fixture == QLatin1String("journal")) {
        QVERIFY(writeFile(root + QStringLiteral("/.tavo-install.json"),
                          R"({"state":"extracting","moved":[],"written":["Windows/x.dll"],"created":[]})"));
    } else if (fixture.startsWith(QLatin1String("link:"))) {
        QVERIFY(QFile::link(QDir::tempPath(), root + QLatin1Char('/') + what));
    }
    // Taken after the fixture is in place, so that the comparison at the end sees the check's own
    // changes alone.
    const Tree before = tree(root);

    const auto driveSpace = [freeMegabytes](const QString &) {
        DriveSpace space;
        space.bytesAvailable = freeMegabytes * qint64(megabyte);
        space.allocationUnit = 4096;
        return space;
    };
    // The second argument is the volume expected, the function tells which one is there now; a
    // differing answer is what makes the stick count as gone.
    const Stick onStick(root, QStringLiteral("the stick"), [fixture](const QString &) {
        return fixture == QLatin1String("other volume") ? QStringLiteral("another") : QStringLiteral("the stick");
    });
    // Half a megabyte of package and a megabyte kept free: where the stick has one megabyte
    // free, the old installation's megabyte makes the room, and there is none beside it.
    StickCheck check(onStick, driveSpace, entries, QList<quint64>(entries.size(), 100 * 1024),
                     [](quint64) { return quint64(megabyte / 2); });
    // Set up before start(), so that the signal cannot come before anyone listens.
    QSignalSpy finished(&check, &StickCheck::finished);
    check.start();
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.size(), 1);
    QCOMPARE(check.result().as<StickCheck::Code>(), code);
    const StickCheck::Result &result = check.check();
    // Rows without a path give an empty string here, so the two comparisons below also prove that
    // no path is reported.
    const QString inTheWay = QString(problem).replace(QStringLiteral("%1"), root);
    QCOMPARE(result.problem, inTheWay);
    QCOMPARE(check.result().path, QDir::toNativeSeparators(inTheWay));
    QCOMPARE(result.stickProblem.kind, refusal);
    QCOMPARE(result.settingAside, settingAside);
    // The journal is looked at only where something is to be set aside. Windows/audio moves as a
    // whole folder, taking along old.wav, which is not among the new entries.
    if (settingAside) {
        QCOMPARE(result.journal.holding, holding);
        QVERIFY(result.journal.moved.contains(QStringLiteral("Windows/TavoStudio.exe")));
        QVERIFY(result.journal.moved.contains(QStringLiteral("Windows/audio")));
    }
    // A check changes nothing.
    COMPARE_TREES(tree(root), before);
}

QTEST_MAIN(tst_StickCheck)
#include "tst_stickcheck.moc"
