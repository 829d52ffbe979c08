// What the stick cannot hold is found before anything on it changes: a name or a path too
// long for it, a file too large for its FAT32 file system. The window is driven as a user
// drives it, over a previous installation that must stay as it was when the package is refused.
#include "windowtest.h"

#include "entrylimits.h"
#include "threadedserver.h"
#include "testarchive.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using Route = TestHttpsServer::Route;
using namespace testarchive;

namespace {
const QString versionPath = QStringLiteral("/download/latest.json");
const QString packagePath = QStringLiteral("/download/duno/DUNO_6.1.zip");

// The extraction writes each file as its name plus ".ck" and 8 hex digits first.
constexpr int pendingSuffix = 11;
// The temporary folder the stick stands in for lies on a file system of 255-long names.
constexpr int nameLimit = 255;
#ifdef Q_OS_WIN
constexpr int pathLimit = 260; // MAX_PATH, its terminating zero included: UTF-16 units
int lengthOf(const QString &path)
{
    return int(path.size());
}
#else
constexpr int pathLimit = 4096; // PATH_MAX, its terminating zero included: bytes
int lengthOf(const QString &path)
{
    return int(QFile::encodeName(path).size());
}
#endif

QList<Entry> releaseEntries()
{
    return {
        file("Autorun.inf", "[autorun]\r\nopen=Windows\\TavoStudio.exe\r\n"),
        folder("Windows/"),
        file("Windows/TavoStudio.exe", randomBytes(30 * 1024, 1)),
        file("Windows/Qt6Core.dll", randomBytes(20 * 1024, 2), Stored),
        file("OSX/TavoLive.app/Contents/Info.plist", "<plist/>"),
    };
}

// Files of the previous installation and of the user.
const Tree previousInstallation = {
    {"Autorun.inf", "old"},
    {"Windows/TavoStudio.exe", "old program"},
    {"Windows/old.dll", "old"},
    {"Windows/audio/old.wav", "old"},
    {"Windows/settings.ini", "user settings"},
    {"OSX/TavoLive.app/Contents/old", "old"},
    {"My Songs/a.tav", "user song"},
};

// What the stick holds once entries are installed over previousInstallation.
Tree installedOverPrevious(const QList<Entry> &entries)
{
    Tree expected = expectedTree(entries);
    expected.insert(QStringLiteral("Windows/settings.ini"), "user settings");
    expected.insert(QStringLiteral("My Songs/"), QByteArray());
    expected.insert(QStringLiteral("My Songs/a.tav"), "user song");
    return expected;
}

// An ASCII entry path of exactly length characters below "Long/": folders of 200, then the file's name.
QByteArray longPath(int length)
{
    QByteArray path = "Long/";
    for (char letter = 'a'; length - path.size() > 201; ++letter)
        path += QByteArray(200, letter) + '/';
    return path + QByteArray(length - path.size(), 'z');
}

void append16(QByteArray &out, quint16 value)
{
    out += char(value & 0xff);
    out += char(value >> 8);
}

void append32(QByteArray &out, quint32 value)
{
    append16(out, quint16(value & 0xffff));
    append16(out, quint16(value >> 16));
}

void append64(QByteArray &out, quint64 value)
{
    append32(out, quint32(value & 0xffffffffu));
    append32(out, quint32(value >> 32));
}

quint32 crc32Of(const QByteArray &data)
{
    quint32 crc = 0xffffffffu;
    for (const char c : data) {
        crc ^= quint8(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// One entry of a package written byte by byte: its directory may say what libzip would
// take minutes and gigabytes to write.
struct DeclaredEntry
{
    QByteArray name;
    QByteArray data;       // the bytes stored in the archive
    quint64 declared = 0;  // the size after extraction the directory gives
    quint16 method = 0;    // 0 stored, 8 deflated
    quint32 crc = 0;
};

// A ZIP archive of entries, each with a zip64 field for its sizes.
QByteArray declaredZip(const QList<DeclaredEntry> &entries)
{
    QByteArray local;
    QByteArray central;
    for (const DeclaredEntry &e : entries) {
        QByteArray sizes;
        append16(sizes, 0x0001); // zip64: both sizes, in the local header and the directory alike
        append16(sizes, 16);
        append64(sizes, e.declared);
        append64(sizes, quint64(e.data.size()));
        const quint32 offset = quint32(local.size());
        QByteArray common;
        append16(common, 45);     // version needed: zip64
        append16(common, 0x0800); // names in UTF-8
        append16(common, e.method);
        append16(common, 0);      // 00:00
        append16(common, 0x21);   // 1980-01-01
        append32(common, e.crc);
        append32(common, 0xffffffffu);
        append32(common, 0xffffffffu);
        append16(common, quint16(e.name.size()));
        append16(common, quint16(sizes.size()));

        append32(local, 0x04034b50);
        local += common + e.name + sizes + e.data;

        append32(central, 0x02014b50);
        append16(central, 45); // made by: MS-DOS attributes
        central += common;
        append16(central, 0); // no comment
        append16(central, 0); // disk
        append16(central, 0); // internal attributes
        append32(central, 0); // external attributes: a plain file
        append32(central, offset);
        central += e.name + sizes;
    }
    QByteArray end;
    append32(end, 0x06054b50);
    append16(end, 0);
    append16(end, 0);
    append16(end, quint16(entries.size()));
    append16(end, quint16(entries.size()));
    append32(end, quint32(central.size()));
    append32(end, quint32(local.size()));
    append16(end, 0);
    return local + central + end;
}

// The program and Windows/big.dat, which says it is size bytes long; its deflated data is
// broken from the first byte (a reserved block type), so an extraction fails at once.
QByteArray bigEntryPackage(quint64 size)
{
    const QByteArray program = "program";
    return declaredZip({
        {"Windows/TavoStudio.exe", program, quint64(program.size()), 0, crc32Of(program)},
        {"Windows/big.dat", QByteArray("\x07\x00\x00\x00", 4), size, 8, 0x12345678u},
    });
}

enum class Shape {
    FileName,   // Windows/ and a file name of length characters
    FolderName, // a folder of length characters below Long/, a file in it
    WholePath,  // an entry whose path on the stick, with the temporary suffix, is length long
    BigFile,    // bigEntryPackage(size)
    Release,    // the release alone
};
}
Q_DECLARE_METATYPE(Shape)

class tst_EntryLimits : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void limits_data();
    void limits();
    void measures_data();
    void measures();
    void namesOfAStickWhateverTheSystemSays_data();
    void namesOfAStickWhateverTheSystemSays();
    void fileSizeLimit_data();
    void fileSizeLimit();

private:
    void openWindow();
    WindowView ui() const { return windowView(*window); }
    void installAndWait();

    std::unique_ptr<QTemporaryDir> temp;
    QString drive;
    std::unique_ptr<ThreadedServer> server;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<QTemporaryDir> settingsDir;
    std::function<DriveSpace(const QString &)> driveSpace = &InstallerSeams::systemDriveSpace;
};

void tst_EntryLimits::init()
{
    runTemporaryFolder();
    temp = std::make_unique<QTemporaryDir>(runTemporaryFolder() + QStringLiteral("/tst_entrylimits-XXXXXX"));
    QVERIFY(temp->isValid());
    useTemporaryFolder(temp->path());
    drive = temp->path() + QStringLiteral("/stick");
    QVERIFY(QDir().mkpath(drive));
    settingsDir = std::make_unique<QTemporaryDir>(runTemporaryFolder() + QStringLiteral("/tst_entrylimits-settings-XXXXXX"));
    QVERIFY(settingsDir->isValid());
    driveSpace = &InstallerSeams::systemDriveSpace;
    server = std::make_unique<ThreadedServer>();
    QVERIFY(server->start());
    server->setRoute(versionPath, Route::reply(200, versionJson(QStringLiteral("6.1")), "application/json"));
}

void tst_EntryLimits::cleanup()
{
    window.reset();
    server.reset();
    temp.reset();
    settingsDir.reset();
    useTemporaryFolder(runTemporaryFolder());
}

void tst_EntryLimits::openWindow()
{
    InstallerSeams seams = isolatedSeams();
    const QList<Volume> volumes = {folderVolume(drive, QStringLiteral("TAVO STICK"))};
    seams.volumes = [volumes] { return volumes; };
    useServer(&seams, *server);
    seams.settingsFile = settingsDir->filePath(QStringLiteral("installer.ini"));
    seams.driveSpace = [this](const QString &root) { return driveSpace(root); };
    seams.volumeIdentity = [](const QString &) { return QStringLiteral("the stick"); };
    window = std::make_unique<MainWindow>(seams);
    window->show();
    QTRY_COMPARE(ui().progress_label->text(), QStringLiteral("Ready to install."));
}

void tst_EntryLimits::installAndWait()
{
    ui().pushButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(ui().pushButton->isEnabled() && ui().pushButton->text() != QLatin1String("Cancel"), 60000);
}

void tst_EntryLimits::limits_data()
{
    QTest::addColumn<Shape>("shape");
    QTest::addColumn<int>("length");
    QTest::addColumn<quint64>("size");
    QTest::addColumn<QByteArray>("fileSystem"); // empty: the one the temporary folder lies on
    QTest::addColumn<QString>("refusal");       // %1 the entry, %2 the stick; empty: accepted

    const QString longFileName =
        QStringLiteral("The package's file %1 has a name too long for the TAVO stick %2; nothing was changed.");
    const QString longFolderName =
        QStringLiteral("The package's folder %1 has a name too long for the TAVO stick %2; nothing was changed.");
    const QString longPath = QStringLiteral("The package's file %1 has a path too long for the TAVO stick %2; nothing was changed.");
    const QString tooLarge =
        QStringLiteral("The package's file %1 is too large for the TAVO stick's FAT32 file system; nothing was changed.");
    const QString none;
    const quint64 fourGiB = quint64(1) << 32;

    QTest::newRow("a file name at the limit") << Shape::FileName << nameLimit - pendingSuffix << quint64(0) << QByteArray() << none;
    QTest::newRow("a file name one past it")
        << Shape::FileName << nameLimit - pendingSuffix + 1 << quint64(0) << QByteArray() << longFileName;
    QTest::newRow("a folder name at the limit") << Shape::FolderName << nameLimit << quint64(0) << QByteArray() << none;
    QTest::newRow("a folder name one past it")
        << Shape::FolderName << nameLimit + 1 << quint64(0) << QByteArray() << longFolderName;
    QTest::newRow("a path at the limit") << Shape::WholePath << pathLimit - 1 << quint64(0) << QByteArray() << none;
    QTest::newRow("a path one past it") << Shape::WholePath << pathLimit << quint64(0) << QByteArray() << longPath;
    QTest::newRow("FAT32, an entry of 4 GiB - 1")
        << Shape::BigFile << 0 << quint64(0xffffffffu) << QByteArray("vfat") << none;
    QTest::newRow("FAT32, an entry of 4 GiB") << Shape::BigFile << 0 << fourGiB << QByteArray("vfat") << tooLarge;
    QTest::newRow("FAT32 as Windows names it, an entry of 4 GiB")
        << Shape::BigFile << 0 << fourGiB << QByteArray("FAT32") << tooLarge;
    QTest::newRow("exFAT, an entry of 4 GiB") << Shape::BigFile << 0 << fourGiB << QByteArray("exfat") << none;
    QTest::newRow("FAT32, small entries") << Shape::Release << 0 << quint64(0) << QByteArray("vfat") << none;
}

void tst_EntryLimits::limits()
{
    QFETCH(Shape, shape);
    QFETCH(int, length);
    QFETCH(quint64, size);
    QFETCH(QByteArray, fileSystem);
    QFETCH(QString, refusal);

    QVERIFY(makeFiles(drive, previousInstallation));
    const Tree before = tree(drive);
    QList<Entry> entries = releaseEntries();
    QString named; // the entry a refusal names
    switch (shape) {
    case Shape::FileName:
        named = QStringLiteral("Windows/") + QString(length, QLatin1Char('n'));
        entries.append(file(named.toUtf8(), "long name"));
        break;
    case Shape::FolderName:
        named = QStringLiteral("Long/") + QString(length, QLatin1Char('f'));
        entries.append(file(named.toUtf8() + "/x.txt", "in a long folder"));
        break;
    case Shape::WholePath: {
        const int entryLength = length - pendingSuffix - lengthOf(drive + QLatin1Char('/'));
        named = QString::fromLatin1(longPath(entryLength));
        QCOMPARE(lengthOf(drive + QLatin1Char('/') + named) + pendingSuffix, length);
        entries.append(file(named.toLatin1(), "deep"));
        break;
    }
    case Shape::BigFile:
        named = QStringLiteral("Windows/big.dat");
        break;
    case Shape::Release:
        break;
    }
    if (refusal.isEmpty() && (shape == Shape::FileName || shape == Shape::FolderName)
        && lengthOf(drive + QLatin1Char('/') + QString::fromUtf8(entries.last().name)) + pendingSuffix >= pathLimit)
        QSKIP("this name lies past the whole-path limit below the temporary folder (MAX_PATH on Windows); "
              "measures() checks the name limit without a stick");
    server->setRoute(packagePath, Route::reply(200, shape == Shape::BigFile ? bigEntryPackage(size) : zipBytes(entries),
                                               "application/zip"));
    if (!fileSystem.isEmpty()) {
        driveSpace = [fileSystem](const QString &root) {
            DriveSpace space = InstallerSeams::systemDriveSpace(root);
            space.fileSystemType = fileSystem;
            // Room for the largest entry, which is never written in full.
            space.bytesAvailable = qint64(1) << 40;
            space.allocationUnit = 32768;
            return space;
        };
    }
    openWindow();
    QList<MainWindow::Stage> stages;
    connect(window.get(), &MainWindow::stageChanged, this, [&stages](MainWindow::Stage stage) { stages.append(stage); });

    installAndWait();
    const QString shown = ui().progress_label->text();
    if (!refusal.isEmpty()) {
        QCOMPARE(shown, refusal.arg(QDir::toNativeSeparators(named), drive));
        QCOMPARE(ui().pushButton->text(), QStringLiteral("Install"));
        QVERIFY2(!stages.contains(MainWindow::Stage::Removing) && !stages.contains(MainWindow::Stage::Extracting),
                 "the stick was changed before the refusal");
        COMPARE_TREES(tree(drive), before);
    } else if (shape == Shape::BigFile) {
        // Past the check: the extraction started, and its broken data put the old installation back.
        QVERIFY(stages.contains(MainWindow::Stage::Extracting));
        QCOMPARE(shown, QStringLiteral("Installer error\nThe previous installation was kept."));
        COMPARE_TREES(tree(drive), before);
    } else {
        QCOMPARE(shown, QStringLiteral("Installer ready."));
        COMPARE_TREES(tree(drive), installedOverPrevious(entries));
    }
    QCOMPARE(window->stage(), shape == Shape::BigFile || !refusal.isEmpty() ? MainWindow::Stage::Idle
                                                                            : MainWindow::Stage::Installed);
    // Nothing lands beside the stick but the downloaded package.
    QCOMPARE(QDir(temp->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             (QStringList{"stick", "temp.zip"}));
}

void tst_EntryLimits::measures_data()
{
    QTest::addColumn<QString>("letter");
    QTest::addColumn<int>("utf16Units");
    QTest::addColumn<int>("utf8Bytes");
    QTest::addColumn<bool>("wholePath"); // else one name
    QTest::addColumn<int>("beyond");     // units past the longest that fits

    const QString umlaut = QString::fromUtf8("\xc3\xbc");
    const QString han = QString::fromUtf8("\xe6\xad\x8c");
    const QString clef = QString::fromUtf8("\xf0\x9d\x84\x9e"); // beyond the BMP: two UTF-16 units
    QTest::newRow("umlauts, a name at the limit") << umlaut << 1 << 2 << false << 0;
    QTest::newRow("umlauts, a name one past it") << umlaut << 1 << 2 << false << 1;
    QTest::newRow("CJK, a name at the limit") << han << 1 << 3 << false << 0;
    QTest::newRow("CJK, a name one past it") << han << 1 << 3 << false << 1;
    QTest::newRow("a surrogate pair, a name at the limit") << clef << 2 << 4 << false << 0;
    QTest::newRow("a surrogate pair, a name one past it") << clef << 2 << 4 << false << 1;
    QTest::newRow("umlauts, a path at the limit") << umlaut << 1 << 2 << true << 0;
    QTest::newRow("umlauts, a path one past it") << umlaut << 1 << 2 << true << 1;
    QTest::newRow("a surrogate pair, a path at the limit") << clef << 2 << 4 << true << 0;
    QTest::newRow("a surrogate pair, a path one past it") << clef << 2 << 4 << true << 1;
}

// Lengths as the system counts them: UTF-16 units on Windows, UTF-8 bytes elsewhere, so
// a name of the same characters fits on one and not on the other.
void tst_EntryLimits::measures()
{
    QFETCH(QString, letter);
    QFETCH(int, utf16Units);
    QFETCH(int, utf8Bytes);
    QFETCH(bool, wholePath);
    QFETCH(int, beyond);
#ifdef Q_OS_WIN
    Q_UNUSED(utf8Bytes);
    const int units = utf16Units;
#else
    Q_UNUSED(utf16Units);
    const int units = utf8Bytes;
#endif
    VolumeLimits limits;
    limits.maxNameLength = nameLimit;
    // Short enough for one name to reach: a deep chain of folders would show nothing more.
    limits.pathLengthLimit = wholePath ? 120 : 4096;
    const QString root = letter + QStringLiteral(":/stick");
    const int rootUnits = units + 7;
    // The file's name with the temporary suffix: the whole name, or the rest of the path.
    const int wanted = wholePath ? int(limits.pathLengthLimit) - 1 - rootUnits - 1 - 2 : nameLimit;
    const int letters = 20;
    const QString name = letter.repeated(letters) + QString(wanted + beyond - pendingSuffix - letters * units, QLatin1Char('a'));
    const QString entry = wholePath ? QStringLiteral("W/") + name : name;
    const QString problem = MainWindow::problemText(entryBeyondLimits(root, {entry}, {7}, limits), root);
    if (beyond == 0) {
        QCOMPARE(problem, QString());
        return;
    }
    const QString expected = wholePath
        ? QStringLiteral("The package's file %1 has a path too long for the TAVO stick %2; nothing was changed.")
        : QStringLiteral("The package's file %1 has a name too long for the TAVO stick %2; nothing was changed.");
    QCOMPARE(problem, expected.arg(QDir::toNativeSeparators(entry), root));
}

void tst_EntryLimits::fileSizeLimit_data()
{
    QTest::addColumn<QByteArray>("fileSystem");
    QTest::addColumn<bool>("fat");
    QTest::newRow("vfat") << QByteArray("vfat") << true;
    QTest::newRow("msdos") << QByteArray("msdos") << true;
    QTest::newRow("FAT") << QByteArray("FAT") << true;
    QTest::newRow("FAT32") << QByteArray("FAT32") << true;
    QTest::newRow("Fat32") << QByteArray("Fat32") << true;
    QTest::newRow("exFAT") << QByteArray("exFAT") << false;
    QTest::newRow("NTFS") << QByteArray("NTFS") << false;
    QTest::newRow("ext4") << QByteArray("ext4") << false;
    QTest::newRow("unknown") << QByteArray() << false;
}

// FAT keeps a file's size in 32 bits; other file systems take a file of 4 GiB.
void tst_EntryLimits::fileSizeLimit()
{
    QFETCH(QByteArray, fileSystem);
    QFETCH(bool, fat);
    const QString root = temp->path();
    const VolumeLimits limits = VolumeLimits::of(root, fileSystem);
    QCOMPARE(limits.maxNameLength, qsizetype(nameLimit));
    const QStringList entries = {QStringLiteral("Windows/"), QStringLiteral("Windows/fits.dat"), QStringLiteral("Windows/big.dat")};
    QCOMPARE(MainWindow::problemText(entryBeyondLimits(root, entries.mid(0, 2), {0, 0xffffffffu}, limits), root),
             QString());
    const QString problem =
        MainWindow::problemText(entryBeyondLimits(root, entries, {0, 0xffffffffu, quint64(1) << 32}, limits), root);
    QCOMPARE(problem, fat ? QStringLiteral("The package's file %1 is too large for the TAVO stick's FAT32 file system; "
                                           "nothing was changed.")
                                .arg(QDir::toNativeSeparators(entries.at(2)))
                          : QString());
}

void tst_EntryLimits::namesOfAStickWhateverTheSystemSays_data()
{
    QTest::addColumn<int>("letters"); // of the file's name, before the temporary suffix
    QTest::addColumn<bool>("fits");
    QTest::newRow("255 units with the suffix") << 255 - pendingSuffix << true;
    QTest::newRow("256 units with the suffix") << 256 - pendingSuffix << false;
}

// Linux reports 1530 bytes as a FAT volume's longest name; the stick's directory still
// holds 255 UTF-16 units.
void tst_EntryLimits::namesOfAStickWhateverTheSystemSays()
{
    QFETCH(int, letters);
    QFETCH(bool, fits);
    VolumeLimits limits;
    limits.maxNameLength = 1530;
    limits.pathLengthLimit = 4096; // the name alone is measured here, on Windows too
    const QString entry = QStringLiteral("Windows/") + QString(letters, QLatin1Char('n'));
    QCOMPARE(entryBeyondLimits(QStringLiteral("/s"), {entry}, {1}, limits).isNone(), fits);
}

QTEST_MAIN(tst_EntryLimits)
#include "tst_entrylimits.moc"
