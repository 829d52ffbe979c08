// volumeIdentity() on POSIX: every path on one file system names it the same way, another
// mounted file system differs, and a path that is not there gives nothing.

#include "volumeidentity.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// Checks volumeIdentity() by comparing its results with each other, never with a fixed text. Each
// row makes its own temporary folder. In two of the tests that folder's identity is the yardstick:
// other spellings of paths below it must give the same string, and /proc a different one. In the
// third, a path that does not exist must give an empty result.
class TestVolumeIdentityPortable : public QObject
{
    Q_OBJECT

private slots:
    void sameFileSystem_data();
    void sameFileSystem();
    void missingPath_data();
    void missingPath();
    void otherFileSystem_data();
    void otherFileSystem();

private:
    static QString identity(const QString &path) { return QString::fromStdString(volumeIdentity(path.toStdWString())); }
};

void TestVolumeIdentityPortable::sameFileSystem_data()
{
    QTest::addColumn<QString>("folder"); // made below the temporary folder
    QTest::addColumn<QString>("named");  // how it is passed, below the temporary folder
    QTest::newRow("subfolder") << "sub" << "sub";
    QTest::newRow("nested subfolders") << "a/b/c" << "a/b/c";
    QTest::newRow("trailing slash") << "sub" << "sub/";
    // a/b/.. resolves to a, which exists because the whole of a/b is made first.
    QTest::newRow("back up through ..") << "a/b" << "a/b/..";
    QTest::newRow("name with spaces and non-ASCII") << "Dossier été" << "Dossier été";
}

void TestVolumeIdentityPortable::sameFileSystem()
{
    QFETCH(QString, folder);
    QFETCH(QString, named);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QVERIFY(QDir(root.path()).mkpath(folder));
    const QString expected = identity(root.path());
    // Checked first: were both results empty, the comparison below would pass without showing
    // anything.
    QVERIFY2(!expected.isEmpty(), "no identity for the temporary folder");
    QCOMPARE(identity(root.path() + QLatin1Char('/') + named), expected);
}

void TestVolumeIdentityPortable::missingPath_data()
{
    QTest::addColumn<QString>("path"); // %1: the temporary folder, holding file.txt
    QTest::newRow("missing folder") << "%1/no-such-folder";
    QTest::newRow("below a missing folder") << "%1/no/such/folder";
    QTest::newRow("below a file") << "%1/file.txt/below";
    QTest::newRow("empty path") << "";
}

void TestVolumeIdentityPortable::missingPath()
{
    QFETCH(QString, path);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QFile file(root.filePath("file.txt"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    // The row with the empty path holds no %1, and arg() on such a text would only warn, so it is
    // passed as it is.
    const QString named = path.contains(QLatin1String("%1")) ? path.arg(root.path()) : path;
    // QString compares null and empty as equal, so an empty std::string matches here.
    QCOMPARE(identity(named), QString());
}

void TestVolumeIdentityPortable::otherFileSystem_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("/proc") << "/proc";
    QTest::newRow("a folder in /proc") << "/proc/self";
}

void TestVolumeIdentityPortable::otherFileSystem()
{
    QFETCH(QString, path);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString other = identity(path);
    // An empty result would also differ from the folder's identity and let the next check pass.
    QVERIFY2(!other.isEmpty(), "no identity for the other file system");
    QVERIFY2(other != identity(root.path()), qPrintable("the same identity " + other));
}

QTEST_GUILESS_MAIN(TestVolumeIdentityPortable)
#include "tst_volumeidentityportable.moc"
