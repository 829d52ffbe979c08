// startProgram() where there is no Windows shell: a detached process started in the
// working directory. The started script records `pwd`.

#include "launch.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

// Runs startProgram() on small shell scripts that writeScript() puts into a temporary folder, new
// for each data row. The success case waits for a file the script writes and compares the
// directory recorded there; the failure case looks only at the return value.
class TestLaunchPortable : public QObject
{
    Q_OBJECT

private slots:
    void startsInWorkingDirectory_data();
    void startsInWorkingDirectory();
    void reportsFailure_data();
    void reportsFailure();

private:
    static bool writeScript(const QString &path, const QString &body, bool executable);
};

bool TestLaunchPortable::writeScript(const QString &path, const QString &body, bool executable)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write("#!/bin/sh\n" + body.toUtf8() + "\n");
    file.close();
    // Permissions are set outright, not added to those the file got when created, so without the
    // executable flag nobody may run it.
    QFileDevice::Permissions permissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    if (executable)
        permissions |= QFileDevice::ExeOwner;
    return file.setPermissions(permissions);
}

void TestLaunchPortable::startsInWorkingDirectory_data()
{
    QTest::addColumn<QString>("programFolder");
    QTest::addColumn<QString>("workingFolder");
    QTest::newRow("plain") << "bin" << "work";
    // Spaces in both paths show whether each arrives as one piece; mkpath() also creates the
    // parent "drive root".
    QTest::newRow("spaces") << "program folder" << "drive root/Windows";
}

void TestLaunchPortable::startsInWorkingDirectory()
{
    QFETCH(QString, programFolder);
    QFETCH(QString, workingFolder);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QDir base(root.path());
    QVERIFY(base.mkpath(programFolder));
    QVERIFY(base.mkpath(workingFolder));
    const QString record = base.filePath("pwd.txt");
    const QString program = base.filePath(programFolder + "/TavoStudio");
    // Written aside and renamed, so the test never reads half a record.
    QVERIFY(writeScript(program, QString("pwd > '%1.part' && mv '%1.part' '%1'").arg(record), true));

    const QString workingDirectory = base.filePath(workingFolder);
    QVERIFY(startProgram(program.toStdWString(), workingDirectory.toStdWString()));
    // The script runs detached, so startProgram() may return before the record exists.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(record), 10000);

    QFile file(record);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString started = QString::fromUtf8(file.readAll()).trimmed();
    // The temporary folder may be reached through a symbolic link, and `pwd` may print either
    // form, so both sides are resolved before comparing.
    QCOMPARE(QFileInfo(started).canonicalFilePath(), QFileInfo(workingDirectory).canonicalFilePath());
}

void TestLaunchPortable::reportsFailure_data()
{
    QTest::addColumn<bool>("exists");
    QTest::newRow("missing program") << false;
    // Here the file exists but lacks the execute permission, so finding it is not enough for
    // success.
    QTest::newRow("not executable") << true;
}

void TestLaunchPortable::reportsFailure()
{
    QFETCH(bool, exists);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString program = root.filePath("TavoStudio");
    if (exists)
        QVERIFY(writeScript(program, "exit 0", false));
    QVERIFY(!startProgram(program.toStdWString(), root.path().toStdWString()));
}

// Uses a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestLaunchPortable)
#include "tst_launchportable.moc"
