// A start after a kill undoes the interrupted installation the journal on the stick
// describes. Anyone can write such a journal: where it carries the signed release it was
// made for, the undo deletes only what that release's manifest names, and nothing at all
// when the release or the manifest does not verify.
#include "installjournal.h"
#include "previousinstallation.h"
#include "releasedocuments.h"
#include "testarchive.h"
#include "testsigningkey.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using namespace testarchive;

namespace {
[[maybe_unused]] QList<Entry> releaseEntries()
{
    return {
        file("Autorun.inf", "[autorun]\r\n"),
        file("Windows/TavoStudio.exe", "new program"),
        file("Windows/plugins/a.dll", "new plugin"),
    };
}
} // namespace

class tst_JournalRelease : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void undoStaysWithinTheRelease_data();
    void undoStaysWithinTheRelease();
    void renamesUndoneWhereverStopped_data();
    void renamesUndoneWhereverStopped();

private:
    std::unique_ptr<QTemporaryDir> temp;
    QString drive;
    TestSigningKey key;
    QJsonObject line;  // the signed line of the release
    QByteArray manifest;
};

void tst_JournalRelease::initTestCase()
{
#if !defined(TAVO_TEST_PYTHON) || !defined(TAVO_TEST_HOST_DIR)
    QSKIP("no Python to run the publishing tool with");
#else
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString zip = work.filePath(QStringLiteral("release.zip"));
    QString error = writeZip(zip, releaseEntries());
    QVERIFY2(error.isEmpty(), qPrintable(error));
    manifest = manifestByPublisher(QStringLiteral(TAVO_TEST_PYTHON), QStringLiteral(TAVO_TEST_HOST_DIR), zip,
                                   QStringLiteral("6.1"), &error);
    QVERIFY2(!manifest.isEmpty(), qPrintable(error));
    QFile package(zip);
    QVERIFY(package.open(QIODevice::ReadOnly));
    QVERIFY2(key.generate(&error), qPrintable(error));
    const QByteArray document = signedVersionJsonV3(key, QStringLiteral("6.1"), package.readAll(), manifest, 4, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    line = QJsonDocument::fromJson(document).object().value(QLatin1String("duno6")).toObject();
    QVERIFY(!line.isEmpty());
#endif
}

void tst_JournalRelease::init()
{
    temp = std::make_unique<QTemporaryDir>();
    QVERIFY(temp->isValid());
    drive = temp->filePath(QStringLiteral("stick"));
    QVERIFY(QDir().mkpath(drive));
}

void tst_JournalRelease::undoStaysWithinTheRelease_data()
{
    QTest::addColumn<QStringList>("written");
    QTest::addColumn<QStringList>("created");
    QTest::addColumn<QString>("carried"); // what the journal carries of the release
    QTest::addColumn<QString>("refused"); // the name not acted on; empty: undone

    const QStringList own = {QStringLiteral("Windows/TavoStudio.exe"), QStringLiteral("Windows/plugins/a.dll")};
    const QStringList ownFolders = {QStringLiteral("Windows/plugins")};
    QTest::newRow("the release's own files") << own << ownFolders << "signed" << QString();
    QTest::newRow("a user's file said to be written")
        << (own + QStringList{QStringLiteral("My Songs/a.tav")}) << ownFolders << "signed" << "My Songs/a.tav";
    QTest::newRow("a user's folder said to be created")
        << own << (ownFolders + QStringList{QStringLiteral("My Songs")}) << "signed" << "My Songs";
    QTest::newRow("a release line whose signature fails") << own << ownFolders << "forged line" << ".tavo-install.json";
    QTest::newRow("a manifest other than the signed one")
        << own << ownFolders << "other manifest" << ".tavo-install.json";
    // Journals of earlier builds carry none: they may name only what a removal deletes.
    QTest::newRow("no release carried") << own << ownFolders << "nothing" << "Windows/plugins/a.dll";
}

void tst_JournalRelease::undoStaysWithinTheRelease()
{
    QFETCH(QStringList, written);
    QFETCH(QStringList, created);
    QFETCH(QString, carried);
    QFETCH(QString, refused);

    // Killed while the new files were written: the old ones are aside, the user's beside.
    const Tree old = {{"Windows/TavoStudio.exe", "old program"}};
    QVERIFY(makeFiles(drive + QStringLiteral("/.tavo-previous"), old));
    QVERIFY(makeFiles(drive, {{"Windows/TavoStudio.exe", "new program"},
                              {"Windows/plugins/a.dll", "new plugin"},
                              {"My Songs/a.tav", "user song"}}));
    InstallJournal journal;
    journal.state = InstallJournal::State::Extracting;
    journal.moved = {QStringLiteral("Windows/TavoStudio.exe")};
    journal.written = written;
    journal.created = created;
    if (carried != QLatin1String("nothing")) {
        journal.release = line;
        journal.manifest = manifest;
    }
    if (carried == QLatin1String("forged line"))
        journal.release.insert(QStringLiteral("version"), QStringLiteral("6.2"));
    if (carried == QLatin1String("other manifest"))
        journal.manifest.replace("TavoStudio.exe", "TavoStudio.exf");
    QString error;
    QVERIFY2(journal.write(drive, &error), qPrintable(error));
    const Tree before = tree(drive);

    const PreviousInstallation::Recovery recovery = PreviousInstallation::recover(drive, {}, {key.publicKey()});
    if (!refused.isEmpty()) {
        QCOMPARE(recovery.outcome, PreviousInstallation::Recovery::Outcome::Untrusted);
        QCOMPARE(recovery.entry, refused);
        COMPARE_TREES(tree(drive), before);
        return;
    }
    QCOMPARE(recovery.outcome, PreviousInstallation::Recovery::Outcome::Recovered);
    COMPARE_TREES(tree(drive), (Tree{{"Windows/", {}},
                                     {"Windows/TavoStudio.exe", "old program"},
                                     {"My Songs/", {}},
                                     {"My Songs/a.tav", "user song"}}));
}

void tst_JournalRelease::renamesUndoneWhereverStopped_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("stopped"); // where the kill came: before, renaming, renamed
    QTest::addColumn<QString>("refused"); // the name not acted on; empty: undone

    QTest::newRow("killed before the rename") << "windows" << "Windows" << "before" << QString();
    QTest::newRow("killed at the temporary name") << "windows" << "Windows" << "renaming" << QString();
    QTest::newRow("killed once renamed") << "windows" << "Windows" << "renamed" << QString();
    QTest::newRow("a file in a folder") << "Windows/tavostudio.exe" << "Windows/TavoStudio.exe" << "renamed" << QString();
    // A rename that is not one to another case of the same place is never acted on.
    QTest::newRow("to another name") << "windows" << "Songs" << "renamed" << "Songs";
    QTest::newRow("to another folder") << "windows" << "Windows/windows" << "renamed" << "Windows/windows";
    QTest::newRow("a name the release lacks") << "my songs" << "My Songs" << "renamed" << "My Songs";
    QTest::newRow("out of the stick") << "../stick" << "../Stick" << "renamed" << "../Stick";
}

// A start after a kill puts back what a rename to the release's spelling had begun, at
// whichever step it stopped, and acts on no rename that is anything else.
void tst_JournalRelease::renamesUndoneWhereverStopped()
{
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(QString, stopped);
    QFETCH(QString, refused);

    QVERIFY(makeFiles(drive, {{"windows/TavoStudio.exe", "program"}, {"my songs/a.tav", "user song"}}));
    if (from.startsWith(QLatin1String("Windows/"))) {
        // The folder renamed already, the file in it not: spelled as the stick had it.
        QVERIFY(QDir(drive).rename(QStringLiteral("windows"), QStringLiteral("Windows")));
        QVERIFY(QDir(drive).rename(QStringLiteral("Windows/TavoStudio.exe"), QStringLiteral("Windows/tavostudio.exe")));
    }
    const Tree before = tree(drive);
    InstallJournal journal;
    journal.renamed = {{from, to}};
    journal.release = line;
    journal.manifest = manifest;
    QString error;
    QVERIFY2(journal.write(drive, &error), qPrintable(error));
    if (refused.isEmpty() && stopped != QLatin1String("before"))
        QVERIFY(QDir(drive).rename(from, stopped == QLatin1String("renaming") ? InstallJournal::renamingName(to) : to));
    const Tree atKill = tree(drive);

    const PreviousInstallation::Recovery recovery = PreviousInstallation::recover(drive, {}, {key.publicKey()});
    if (!refused.isEmpty()) {
        QCOMPARE(recovery.outcome, PreviousInstallation::Recovery::Outcome::Untrusted);
        QCOMPARE(recovery.entry, refused);
        COMPARE_TREES(tree(drive), atKill);
        return;
    }
    QCOMPARE(recovery.outcome, PreviousInstallation::Recovery::Outcome::Recovered);
    COMPARE_TREES(tree(drive), before);
}

QTEST_GUILESS_MAIN(tst_JournalRelease)
#include "tst_journalrelease.moc"
