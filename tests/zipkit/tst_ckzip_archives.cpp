// Hostile and broken packages: what OpenZip and the task make of them, and that
// nothing outside the destination is created or changed; and the paths a package says
// it writes, against what it does write.

#include "ckzip.h"
#include "cktask.h"
#include "busypool.h"
#include "testarchive.h"
#include "waitfinished.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace testarchive;

namespace {

// What packages() does to the finished archive before it is opened. The value travels through the
// test table as an int and is cast back there.
enum Damage { Intact, FlipStoredByte, FlipDeflatedByte, CutInHalf, CutEndRecord, NotAZip, EmptyFile, NoFile };

// An entry stored uncompressed keeps this text byte for byte in the archive, so damage() can find
// its data by a plain search instead of parsing headers.
const QByteArray storedMarker = "STORED-ENTRY-DATA;";

// "link:NAME>TARGET" is a symbolic link, "stored:NAME" a stored entry, anything else a deflated file.
Entry entryFrom(const QByteArray &entryText)
{
    // "link:Windows>../outside" loses its 5-character prefix and splits into the name Windows and
    // the target ../outside. value() yields an empty part where '>' is missing, so a mistyped row
    // does not index out of range.
    if (entryText.startsWith("link:")) {
        const QList<QByteArray> parts = entryText.mid(5).split('>');
        return symlink(parts.value(0), parts.value(1));
    }
    if (entryText.startsWith("stored:"))
        return file(entryText.mid(7), storedMarker.repeated(100), Stored);
    return file(entryText, textBytes(64 * 1024, entryText));
}

// The names of tests/entry-names.json, each with accepted and, where refused, reason.
QJsonArray entryNameTable()
{
    // A table that is missing, unreadable or not valid JSON gives an empty array. packages_data()
    // checks for that, so the name rows cannot vanish unnoticed.
    QFile table(QFINDTESTDATA("../entry-names.json"));
    if (!table.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(table.readAll()).object().value(QLatin1String("names")).toArray();
}

// The entry's path and every folder above it, as tree() shows them.
QStringList pathsOf(const QString &name)
{
    QStringList paths;
    // A slash at the very end is not cut at, since the name itself is appended last. "a/b/c.txt"
    // gives a/, a/b/, a/b/c.txt, and "a/b/" gives a/, a/b/ without naming the second twice.
    for (int slash = name.indexOf(QLatin1Char('/')); slash >= 0 && slash + 1 < name.size();
         slash = name.indexOf(QLatin1Char('/'), slash + 1))
        paths.append(name.left(slash + 1));
    paths.append(name);
    return paths;
}

// The name with control characters spelled out, for the row's title.
QString printable(const QString &name)
{
    QString shown;
    for (const QChar c : name) {
        // A line feed between a and b is shown as a\x0ab: two hexadecimal digits, padded with a
        // zero.
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            shown += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            shown += c;
    }
    return shown;
}

// Reads four bytes, lowest first, as ZIP stores its numbers: 50 4b 03 04 becomes 0x04034b50. The
// caller must make sure that at + 3 lies within the bytes.
quint32 le32(const QByteArray &bytes, int at)
{
    quint32 value = 0;
    // From the highest byte down, each step shifts up what was gathered before. The cast to quint8
    // keeps a byte above 0x7f from being sign-extended over the higher bits.
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | quint8(bytes.at(at + i));
    return value;
}

quint16 le16(const QByteArray &bytes, int at)
{
    return quint16(quint8(bytes.at(at)) | (quint8(bytes.at(at + 1)) << 8));
}

// Makes entry name a folder the way Unix packers may: by its attributes, without a final '/'.
QString markUnixFolder(const QString &archive, const QByteArray &name)
{
    int code = 0;
    zip_t *za = zip_open(QFile::encodeName(archive).constData(), 0, &code);
    if (!za)
        return QStringLiteral("zip_open failed: %1").arg(code);
    const zip_int64_t index = zip_name_locate(za, name.constData(), 0);
    // The upper 16 bits of the external attributes hold the Unix mode, and 040755 is a directory
    // with the usual permissions. Nothing reaches the disk before zip_close(), so its result
    // counts as much as the others.
    if (index < 0 || zip_file_set_external_attributes(za, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX, 040755u << 16) != 0
        || zip_close(za) != 0) {
        // The text belongs to the archive handle and must be copied before zip_discard() frees it.
        // A failed zip_close() leaves the handle open, so both calls are still valid then.
        const QString error = QString::fromUtf8(zip_strerror(za));
        zip_discard(za);
        return error;
    }
    return QString();
}

// The paths sorted as tree() keys them, so the two compare as lists.
QStringList sorted(QStringList paths)
{
    // The list came by value, so the caller's own keeps its order, which entryPaths() compares
    // separately.
    paths.sort();
    return paths;
}

// Reads the whole archive, changes it in memory and writes it back to the same path. Returns an
// empty string when done, otherwise what went wrong, so that a fixture that could not be damaged
// fails the test instead of passing as a sound package.
QString damage(const QString &path, Damage how)
{
    QFile f(path);
    if (how == NoFile)
        return f.remove() ? QString() : QStringLiteral("cannot remove");
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read the archive");
    QByteArray bytes = f.readAll();
    f.close();
    switch (how) {
    case Intact:
        return QString();
    case FlipStoredByte: {
        // The first match is the start of the stored data. Offset 5 is the D of STORED, and 0x44 ^
        // 0x20 makes it 0x64, a small d. No length changes, so the package still opens and only
        // the checksum of the entry disagrees.
        const qsizetype at = bytes.indexOf(storedMarker);
        if (at < 0)
            return QStringLiteral("no stored data found");
        bytes[at + 5] = char(bytes[at + 5] ^ 0x20);
        break;
    }
    case FlipDeflatedByte: {
        // The first entry's data follows its local header.
        if (le32(bytes, 0) != 0x04034b50)
            return QStringLiteral("no local header at the start");
        // In a local header the compressed size is at offset 18, the length of the name at 26 and
        // that of the extra field at 28.
        const quint32 compressed = le32(bytes, 18);
        // The fixed part of the header takes 30 bytes, then come name and extra field. For
        // keep.txt, with 8 bytes of name and no extra field, the data would start at 38.
        const int dataStart = 30 + le16(bytes, 26) + le16(bytes, 28);
        const int at = dataStart + int(compressed / 2);
        // Exclusive or with a value other than zero always alters the byte, whatever it held. The
        // middle of the data is hit, so the headers around it stay readable.
        bytes[at] = char(bytes[at] ^ 0xff);
        bytes[at + 1] = char(bytes[at + 1] ^ 0x55);
        break;
    }
    // The central directory lies behind the data of all entries, so the half that is left has lost
    // it.
    case CutInHalf:
        bytes.truncate(bytes.size() / 2);
        break;
    case CutEndRecord:
        // Without a comment the end record is 22 bytes long. Taking 10 off leaves its signature
        // and entry counts but removes the size and offset of the directory.
        bytes.chop(10);
        break;
    case NotAZip:
        bytes = QByteArray("This is a text file, not an archive.\n").repeated(100);
        break;
    case EmptyFile:
        bytes.clear();
        break;
    case NoFile:
        break;
    }
    return writeFile(path, bytes) ? QString() : QStringLiteral("cannot write the archive");
}

} // namespace

// Qt Test runs each private slot as a test, fed by the rows of the slot of the same name with
// _data. The class has no members: each test makes its own temporary folder and CkZip, so none
// depends on another having run.
class TstCkZipArchives : public QObject
{
    Q_OBJECT

private slots:
    void packages_data();
    void packages();
    void entryPaths_data();
    void entryPaths();
    void entryPathsOnlyWhileOpen();
    void directoryAsStored_data();
    void directoryAsStored();
};

void TstCkZipArchives::packages_data()
{
    // The values of each row must follow in the order and with the types of these columns. A row
    // that does not open cannot succeed either, so it has false twice.
    QTest::addColumn<QList<QByteArray>>("entries");
    QTest::addColumn<int>("damage");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<QStringList>("errorParts");
    QTest::addColumn<QStringList>("written"); // files in the destination afterwards, besides keep.txt
    QTest::addColumn<QString>("failedEntry"); // of a package that opens but does not install

    using L = QList<QByteArray>;
    // %OUT% stands for the absolute path of the sibling folder "outside".
    // One row a name of the table the publishing tool's tests read too: a package that
    // holds it besides ok.txt opens and installs, or is refused for the table's reason.
    const QJsonArray names = entryNameTable();
    // Without this an unreadable table would only mean fewer rows, and the test would pass without
    // trying a single name.
    QVERIFY(!names.isEmpty());
    for (const QJsonValue &row : names) {
        const QString name = row[QLatin1String("name")].toString();
        const bool accepted = row[QLatin1String("accepted")].toBool();
        QString reason = row[QLatin1String("reason")].toString();
#ifdef Q_OS_WIN
        // There an absolute folder starts with its drive letter, which is refused first.
        if (name.startsWith(QLatin1String("%OUT%")))
            reason = QStringLiteral("a drive letter");
#endif
        QStringList errorParts;
        QStringList written;
        // An accepted a/b.txt must leave ok.txt, a/ and a/b.txt behind. For a refused name the
        // list stays empty: not even the harmless ok.txt ahead of it may be written.
        if (accepted)
            written = QStringList{QStringLiteral("ok.txt")} + pathsOf(name);
        else
            errorParts = QStringList{'"' + name + '"', QStringLiteral("it has %1.").arg(reason)};
        // The verdict fills both opens and succeeds, as a bad name must be refused by OpenZip
        // already and not midway through the extraction.
        QTest::addRow("name %s", qPrintable(printable(name)))
            << L{"ok.txt", name.toUtf8()} << int(Intact) << accepted << accepted << errorParts << written << QString();
    }
    // If the link were created, Windows/evil.txt would be written through it into the sibling
    // folder outside.
    QTest::newRow("symbolic link") << L{"ok.txt", "link:Windows>../outside", "Windows/evil.txt"} << int(Intact)
                                   << false << false << QStringList{"\"Windows\"", "symbolic link"} << QStringList{}
                                   << QString();
    // On a file system that ignores case the second file would overwrite the first. The error must
    // name the later one.
    QTest::newRow("names differing in case") << L{"Windows/A.dll", "windows/a.DLL"} << int(Intact) << false << false
                                             << QStringList{"\"windows/a.DLL\""} << QStringList{} << QString();
    // keep.txt exists before: a failed entry must leave the old file as it was.
    QTest::newRow("CRC error") << L{"ok.txt", "stored:keep.txt"} << int(FlipStoredByte) << true << false
                               << QStringList{"\"keep.txt\"", "CRC"} << QStringList{"ok.txt"} << "keep.txt";
    // The damaged entry has to come first, because damage() alters the data behind the first local
    // header. That ok.txt is absent afterwards shows that the extraction stops at the failure.
    QTest::newRow("corrupt compressed data") << L{"keep.txt", "ok.txt"} << int(FlipDeflatedByte) << true << false
                                             << QStringList{"\"keep.txt\""} << QStringList{} << "keep.txt";
    QTest::newRow("truncated in half") << L{"ok.txt", "Windows/TavoStudio.exe"} << int(CutInHalf) << false << false
                                       << QStringList{"package.zip"} << QStringList{} << QString();
    QTest::newRow("truncated end record") << L{"ok.txt", "Windows/TavoStudio.exe"} << int(CutEndRecord) << false
                                          << false << QStringList{"package.zip"} << QStringList{} << QString();
    QTest::newRow("not a ZIP") << L{"ok.txt"} << int(NotAZip) << false << false << QStringList{"package.zip"}
                               << QStringList{} << QString();
    QTest::newRow("empty file") << L{"ok.txt"} << int(EmptyFile) << false << false << QStringList{"package.zip"}
                                << QStringList{} << QString();
    QTest::newRow("missing file") << L{"ok.txt"} << int(NoFile) << false << false
                                  << QStringList{"package.zip", "does not exist"} << QStringList{} << QString();
}

void TstCkZipArchives::packages()
{
    QFETCH(QList<QByteArray>, entries);
    QFETCH(int, damage);
    QFETCH(bool, opens);
    QFETCH(bool, succeeds);
    QFETCH(QStringList, errorParts);
    QFETCH(QStringList, written);
    QFETCH(QString, failedEntry);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Destination and outside are siblings, so an entry that climbs out with ../outside would hit
    // a folder that is compared at the end.
    const QString destination = dir.filePath("drive");
    const QString outside = dir.filePath("outside");
    const QString archive = dir.filePath("package.zip");
    QVERIFY(writeFile(destination + "/keep.txt", "previous"));
    QVERIFY(writeFile(outside + "/victim.txt", "victim"));

    QList<Entry> fixtureEntries;
    // Taken by value because replace() changes the text in place. The error parts below get the
    // same replacement, so both speak of the same absolute path.
    for (QByteArray entryText : std::as_const(entries))
        fixtureEntries.append(entryFrom(entryText.replace("%OUT%", outside.toUtf8())));
    QCOMPARE(writeZip(archive, fixtureEntries), QString());
    // The fetched variable damage hides the function of that name, hence the leading colons.
    QCOMPARE(::damage(archive, Damage(damage)), QString());

    CkZip zip;
    const bool opened = zip.OpenZip(archive);
    QCOMPARE(opened, opens);
    // Holds the error of the opening for now. If the package opened, the task's own error takes
    // its place further down.
    QString error = zip.lastErrorText();
    // What the kit refuses to open it does not list either.
    const QStringList paths = zip.entryPaths();
    QCOMPARE(paths.isEmpty(), !opened);
    if (opened) {
        QVERIFY(error.isEmpty());
        const std::unique_ptr<CkTask> task = extractToEnd(zip, destination);
        QVERIFY(task);
        // Completed only means that the task ran to its end, which holds for a damaged package
        // too. Whether the files are in place is told by succeeded().
        QCOMPARE(task->statusInt(), int(CkTask::TASK_STATUS_COMPLETED));
        QCOMPARE(task->succeeded(), succeeds);
        // What opens and then fails is the package's fault, never the drive's.
        QCOMPARE(task->failure(), succeeds ? CkTask::Failure::None : CkTask::Failure::Archive);
        QCOMPARE(task->failedEntry(), failedEntry);
        error = task->lastErrorText();
    } else {
        QVERIFY(!zip.UnzipAsync(destination));
    }
    for (QString part : std::as_const(errorParts))
        QVERIFY2(error.contains(part.replace("%OUT%", outside)), qPrintable(error));
    if (succeeds)
        QVERIFY(error.isEmpty());

    // The contents come from the fixture, while written says which of them must have arrived. A
    // keep.txt listed there replaces the previous text; otherwise the old file must be unchanged.
    const Tree expectedFrom = expectedTree(fixtureEntries);
    Tree expected{{"keep.txt", "previous"}};
    for (const QString &name : std::as_const(written))
        expected.insert(name, expectedFrom.value(name));
    COMPARE_TREES(tree(destination), expected);
    if (succeeds) {
        Tree written = tree(destination);
        // This test put keep.txt there itself, so it is left out of the comparison unless the
        // package lists it.
        if (!paths.contains("keep.txt"))
            written.remove("keep.txt");
        QCOMPARE(sorted(paths), written.keys());
    }
    COMPARE_TREES(tree(outside), (Tree{{"victim.txt", "victim"}}));
    // Hidden files are included, so temporary files left beside the destination would show up too.
    // removeOne() does nothing where the archive was deleted, and the names come sorted, hence
    // drive before outside.
    QStringList siblings = QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    siblings.removeOne("package.zip");
    QCOMPARE(siblings, (QStringList{"drive", "outside"}));
}

void TstCkZipArchives::entryPaths_data()
{
    QTest::addColumn<QList<QByteArray>>("entries");
    QTest::addColumn<QByteArray>("unixFolder"); // an entry made a folder by its attributes alone
    QTest::addColumn<QStringList>("paths");

    using L = QList<QByteArray>;
    QTest::newRow("files and folders named") << L{"Autorun.inf", "Windows/", "Windows/TavoStudio.exe", "OSX/"} << QByteArray()
                                             << QStringList{"Autorun.inf", "Windows/", "Windows/TavoStudio.exe", "OSX/"};
    // Folders no entry names are created all the same, so they are listed, parents first.
    QTest::newRow("implicit folders") << L{"a/b/c.txt"} << QByteArray() << QStringList{"a/", "a/b/", "a/b/c.txt"};
    // A shared folder is listed once, just before the first entry that needs it: f/ comes only
    // after everything under a/.
    QTest::newRow("implicit folders shared")
        << L{"a/b/c.txt", "a/b/d.txt", "a/e.txt", "f/g.txt"} << QByteArray()
        << QStringList{"a/", "a/b/", "a/b/c.txt", "a/b/d.txt", "a/e.txt", "f/", "f/g.txt"};
    // Entries for folders already listed add nothing: three entries give three paths, with the
    // parents moved ahead of the file.
    QTest::newRow("folder entry after its content") << L{"a/b/c.txt", "a/b/", "a/"} << QByteArray()
                                                    << QStringList{"a/", "a/b/", "a/b/c.txt"};
    QTest::newRow("empty folders") << L{"Windows/translations/", "OSX/TavoLive.app/"} << QByteArray()
                                   << QStringList{"Windows/", "Windows/translations/", "OSX/", "OSX/TavoLive.app/"};
    QTest::newRow("non-ASCII names") << L{QString::fromUtf8("Windows/Lieder/Grüße 歌.txt").toUtf8()} << QByteArray()
                                     << QStringList{"Windows/", "Windows/Lieder/",
                                                    QString::fromUtf8("Windows/Lieder/Grüße 歌.txt")};
    // The list must show the folder with a final '/' although its entry has none, and the file
    // below it must still extract.
    QTest::newRow("folder by its attributes") << L{"Windows/cache", "Windows/cache/x.txt"} << QByteArray("Windows/cache")
                                              << QStringList{"Windows/", "Windows/cache/", "Windows/cache/x.txt"};
}

void TstCkZipArchives::entryPaths()
{
    QFETCH(QList<QByteArray>, entries);
    QFETCH(QByteArray, unixFolder);
    QFETCH(QStringList, paths);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString archive = dir.filePath("package.zip");
    QList<Entry> fixtureEntries;
    for (const QByteArray &entryText : std::as_const(entries))
        fixtureEntries.append(entryFrom(entryText));
    QCOMPARE(writeZip(archive, fixtureEntries), QString());
    // The attributes are changed in the finished archive, so this must come after writeZip() and
    // before OpenZip().
    if (!unixFolder.isEmpty())
        QCOMPARE(markUnixFolder(archive, unixFolder), QString());

    CkZip zip;
    QVERIFY2(zip.OpenZip(archive), qPrintable(zip.lastErrorText()));
    // Compared as it comes, since the order is part of what is promised. Against the drive below
    // only the set of paths counts, so that list is sorted.
    QCOMPARE(zip.entryPaths(), paths);

    const QString destination = dir.filePath("drive");
    QVERIFY(QDir().mkpath(destination));
    const std::unique_ptr<CkTask> task = extractToEnd(zip, destination);
    QVERIFY(task);
    QVERIFY2(task->succeeded(), qPrintable(task->lastErrorText()));
    QCOMPARE(sorted(zip.entryPaths()), tree(destination).keys());
    // Beside each path the size the extraction wrote there; a folder has none.
    const QList<quint64> sizes = zip.entrySizes();
    // Sizes and paths belong together by index, so equal lengths are checked before the loop reads
    // both at i.
    QCOMPARE(sizes.size(), paths.size());
    for (qsizetype i = 0; i < paths.size(); ++i) {
        const QFileInfo written(destination + QLatin1Char('/') + paths.at(i));
        // What QFileInfo gives as the size of a folder depends on the file system, so 0 is
        // expected for folders without asking it.
        QCOMPARE(sizes.at(i), written.isDir() ? quint64(0) : quint64(written.size()));
    }
}

void TstCkZipArchives::entryPathsOnlyWhileOpen()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString archive = dir.filePath("package.zip");
    const QString broken = dir.filePath("broken.zip");
    QCOMPARE(writeZip(archive, {file("Windows/a.txt", "a")}), QString());
    QVERIFY(writeFile(broken, "not an archive, only long enough to be looked at"));
    const QStringList paths{"Windows/", "Windows/a.txt"};

    CkZip zip;
    QCOMPARE(zip.entryPaths(), QStringList());
    QVERIFY(zip.OpenZip(archive));
    QCOMPARE(zip.entryPaths(), paths);
    // Windows/ has no entry of its own but still takes a place in the sizes, with 0; the file
    // holds the single byte a.
    QCOMPARE(zip.entrySizes(), (QList<quint64>{0, 1}));
    // A failed open leaves nothing open, so the last archive's paths go too.
    QVERIFY(!zip.OpenZip(broken));
    QCOMPARE(zip.entryPaths(), QStringList());
    QCOMPARE(zip.entrySizes(), QList<quint64>());

    // Opened once more so that there are paths to lose: the empty list seen after Run() then comes
    // from the new reading and not from the failed open.
    QVERIFY(zip.OpenZip(archive));
    std::unique_ptr<CkTask> task(zip.OpenZipAsync(archive));
    QVERIFY(task);
    {
        BusyPool pool;
        QVERIFY(pool.busy);
        QVERIFY(task->Run());
        // Reading again: until it has ended, nothing is open.
        QCOMPARE(zip.entryPaths(), QStringList());
    }
    waitFinished(task.get());
    QVERIFY(task->succeeded());
    QCOMPARE(zip.entryPaths(), paths);
}

void TstCkZipArchives::directoryAsStored_data()
{
    QTest::addColumn<bool>("partial"); // opened as a file holding the bytes of Windows/b.txt alone
    QTest::newRow("whole package") << false;
    // A signed list is held to all of the directory, not to the entries kept.
    QTest::newRow("partial package") << true;
}

void TstCkZipArchives::directoryAsStored()
{
    QFETCH(bool, partial);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString archive = dir.filePath("package.zip");
    // Four entries are written, and no entry names Windows/c/. entryPaths() would list such a
    // folder, but directory() must not, so the count below is 4 and not 5.
    QCOMPARE(writeZip(archive, {file("Autorun.inf", "a", Stored), folder("Windows/"), file("Windows/b.txt", "abc"),
                                file("Windows/c/d.txt", "")}),
             QString());

    CkZip zip;
    QCOMPARE(zip.directory().size(), 0);
    // The partial opening names the one wanted file with its size and SHA-256, here 3 bytes and
    // the hash of abc.
    std::unique_ptr<CkTask> task(
        partial ? zip.OpenPartialZipAsync(archive, {{QStringLiteral("Windows/b.txt"), 3,
                                                     QCryptographicHash::hash("abc", QCryptographicHash::Sha256)}})
                : zip.OpenZipAsync(archive));
    QVERIFY(task && task->Run());
    waitFinished(task.get());
    QVERIFY2(zip.isOpen(), qPrintable(zip.lastErrorText()));
    // Shows that the two openings do differ: the partial one leaves Autorun.inf out of the paths,
    // while the directory below still has it.
    QCOMPARE(zip.entryPaths().contains(QStringLiteral("Autorun.inf")), !partial);

    const QList<CkZip::DirectoryEntry> directory = zip.directory();
    QCOMPARE(directory.size(), 4);
    // In the order of the archive. The checksums are the CRC-32 of a and of abc; an empty file and
    // a folder have 0.
    const struct { const char *name; quint64 size; quint32 crc32; bool folder; } expected[] = {
        {"Autorun.inf", 1, 0xe8b7be43u, false},
        {"Windows/", 0, 0, true},
        {"Windows/b.txt", 3, 0x352441c2u, false},
        {"Windows/c/d.txt", 0, 0, false},
    };
    for (qsizetype i = 0; i < directory.size(); ++i) {
        QCOMPARE(directory.at(i).name, QString::fromLatin1(expected[i].name));
        QCOMPARE(directory.at(i).size, expected[i].size);
        QCOMPARE(directory.at(i).crc32, expected[i].crc32);
        QCOMPARE(directory.at(i).folder, expected[i].folder);
    }
    // A whole package opened after a partial one is all its directory.
    QVERIFY(zip.OpenZip(archive));
    QCOMPARE(zip.directory().size(), 4);
    // A failed open must clear the directory as well, even right after a successful one.
    QVERIFY(!zip.OpenZip(dir.filePath("missing.zip")));
    QCOMPARE(zip.directory().size(), 0);
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc output is included
// because the class with Q_OBJECT is declared in a source file.
QTEST_GUILESS_MAIN(TstCkZipArchives)
#include "tst_ckzip_archives.moc"
