// The manifest of a package's entries read on its own: what it must match of the signed
// release, which entries it refuses, and that it takes what host/publish.py writes.
#include "releasedocuments.h"
#include "releasemanifest.h"
#include "releasesignature.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

using ManifestEdit = std::function<void(QJsonObject &manifest)>;
using BytesEdit = std::function<void(QByteArray &bytes)>;
// Feeds ReleaseManifest::read() a well-formed manifest changed in one way per row, and checks that
// it is taken or that the refusal names the expected reason. A row edits the JSON, the JSON
// becomes bytes, and releaseFor() makes the signed release that matches those bytes; spoiling the
// bytes before or after that last step tells a faulty but signed manifest from one altered after
// signing. Further tests run a shared table of entry names, a release without a manifest, and a
// manifest the publishing tool makes of a real zip. The function types are registered with Qt so
// that they can be test columns.
Q_DECLARE_METATYPE(ManifestEdit)
Q_DECLARE_METATYPE(BytesEdit)

namespace {

const QString version = QStringLiteral("6.4");
// Random bytes will do for a package, because read() is given only the manifest's bytes and the
// release, never the package itself. The size of 1000 is what the offsets in goodManifest() add up
// to.
const QByteArray package = testarchive::randomBytes(1000, 9);

// Gives the 32 raw bytes, the form SignedRelease and ReleaseManifest hold. The JSON wants the
// lower-case digits that hex() makes of them.
QByteArray sha256(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

QString hex(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

// The release that signed bytes, a manifest of package.
SignedRelease releaseFor(const QByteArray &bytes)
{
    // Size and hash of the package come from the constant above, those of the manifest from the
    // bytes passed in, so these bytes count as signed whatever they hold. A test with another
    // package must set size and sha256 afterwards.
    SignedRelease release;
    release.version = version;
    release.size = package.size();
    release.sha256 = sha256(package);
    release.serial = 3;
    release.hasSerial = true;
    release.manifestPath = manifestPathOf(version);
    release.manifestSize = bytes.size();
    release.manifestSha256 = sha256(bytes);
    return release;
}

// The hash is that of the path, not of any content: read() has no content to compare it with, and
// this way entries with different paths carry different hashes. The folder flag follows from a
// trailing slash, so the two agree unless a row changes one of them alone.
QJsonObject entry(const QString &path, qint64 size, int method, qint64 compressed, qint64 offset, qint64 length)
{
    return QJsonObject{{QStringLiteral("path"), path},
                       {QStringLiteral("folder"), path.endsWith(QLatin1Char('/'))},
                       {QStringLiteral("size"), size},
                       {QStringLiteral("sha256"), hex(sha256(path.toUtf8()))},
                       {QStringLiteral("crc32"), QStringLiteral("0a1b2c3d")},
                       {QStringLiteral("method"), method},
                       {QStringLiteral("compressed"), compressed},
                       {QStringLiteral("offset"), offset},
                       {QStringLiteral("length"), length}};
}

// Laid out as host/README.md describes it: four entries end to end, then the central
// directory through the end of the package.
QJsonObject goodManifest()
{
    // The ranges follow on without a gap: 0 + 81 = 81, 81 + 38 = 119, 119 + 468 = 587, 587 + 113 =
    // 700, where the directory starts, and 700 + 300 = 1000, the package size. The rows of
    // read_data() lean on these numbers, so moving an entry here means working out their offsets
    // and lengths again.
    return QJsonObject{
        {QStringLiteral("format"), QStringLiteral("tavo-manifest-v1")},
        {QStringLiteral("version"), version},
        {QStringLiteral("package"),
         QJsonObject{{QStringLiteral("size"), package.size()}, {QStringLiteral("sha256"), hex(sha256(package))}}},
        {QStringLiteral("directory"),
         QJsonObject{{QStringLiteral("offset"), 700},
                     {QStringLiteral("length"), 300},
                     {QStringLiteral("sha256"), hex(sha256(package.mid(700)))}}},
        {QStringLiteral("entries"),
         QJsonArray{entry(QStringLiteral("Autorun.inf"), 40, 0, 40, 0, 81),
                    entry(QStringLiteral("Windows/"), 0, 0, 0, 81, 38),
                    entry(QStringLiteral("Windows/TavoStudio.exe"), 900, 8, 400, 119, 468),
                    entry(QStringLiteral("Windows/empty.txt"), 0, 8, 2, 587, 113)}},
    };
}

// The newline at the end matters to the rows that cut the bytes: chop(1) takes only the newline
// and leaves whole JSON, while chop(2) takes the closing brace as well and leaves none.
QByteArray bytesOf(const QJsonObject &manifest)
{
    return QJsonDocument(manifest).toJson(QJsonDocument::Compact) + '\n';
}

// Edits the entry at index.
ManifestEdit onEntry(int index, const std::function<void(QJsonObject &)> &edit)
{
    // Captures by value, since the edit is stored in the test table and runs long after this call.
    // The array and the object taken out are copies, so both have to be put back for the change to
    // reach the manifest. The index must be that of an existing entry, 0 to 3 in goodManifest().
    return [index, edit](QJsonObject &manifest) {
        QJsonArray entries = manifest.value(QLatin1String("entries")).toArray();
        QJsonObject item = entries.at(index).toObject();
        edit(item);
        entries.replace(index, item);
        manifest.insert(QStringLiteral("entries"), entries);
    };
}

// An undefined value takes the member away instead of setting it, which is how a row tests a
// missing one. The name is kept as a pointer, so it must outlive the table, as a string literal
// does.
ManifestEdit setEntry(int index, const char *name, const QJsonValue &value)
{
    return onEntry(index, [name, value](QJsonObject &item) {
        if (value.isUndefined())
            item.remove(QLatin1String(name));
        else
            item.insert(QLatin1String(name), value);
    });
}

// The entry's path, with the folder flag that goes with it.
ManifestEdit renameEntry(int index, const QString &path)
{
    // Path and flag change together, so that a row about a path is not refused for a flag that no
    // longer fits it.
    return onEntry(index, [path](QJsonObject &item) {
        item.insert(QStringLiteral("path"), path);
        item.insert(QStringLiteral("folder"), path.endsWith(QLatin1Char('/')));
    });
}

// Sets a member of the object named, or of the manifest itself when that name is empty. Both names
// are kept as pointers and must be literals or live as long as the table. No entry can be reached
// this way; onEntry() is for those.
ManifestEdit setMember(const char *object, const char *name, const QJsonValue &value)
{
    return [object, name, value](QJsonObject &manifest) {
        if (!*object) {
            manifest.insert(QLatin1String(name), value);
            return;
        }
        QJsonObject inner = manifest.value(QLatin1String(object)).toObject();
        inner.insert(QLatin1String(name), value);
        manifest.insert(QLatin1String(object), inner);
    };
}

} // namespace

class tst_ReleaseManifest : public QObject
{
    Q_OBJECT

private slots:
    void read_data();
    void read();
    void takesTheNamesTheKitTakes_data();
    void takesTheNamesTheKitTakes();
    void releaseWithoutManifest();
    void takesWhatThePublisherWrites();
};

void tst_ReleaseManifest::read_data()
{
    QTest::addColumn<ManifestEdit>("edit"); // of the manifest
    QTest::addColumn<BytesEdit>("spoil");   // of its bytes
    // True spoils the bytes before they are signed, so hash and size fit and only the content can
    // be refused. False spoils them after, so the release no longer matches.
    QTest::addColumn<bool>("spoiltSigned"); // the spoilt bytes are the signed ones
    QTest::addColumn<QString>("reason");    // what the refusal says; empty: accepted

    const ManifestEdit same = [](QJsonObject &) {};
    const BytesEdit kept = [](QByteArray &) {};
    QTest::newRow("good") << same << kept << true << QString();

    // The bytes must be the signed ones.
    QTest::newRow("a byte changed") << same << BytesEdit([](QByteArray &bytes) { bytes[10] = bytes[10] ^ 1; }) << false
                                    << "the manifest's SHA-256 is not the signed one";
    // A space after the JSON leaves it valid, so only the signed size can give this away. The
    // reason expected speaks of the size and not of the hash, so the size has to be compared
    // first.
    QTest::newRow("a byte more") << same << BytesEdit([](QByteArray &bytes) { bytes.append(' '); }) << false
                                 << "the manifest is";
    // Takes off only the final newline: the JSON is still whole, yet it is not what was signed.
    QTest::newRow("cut short") << same << BytesEdit([](QByteArray &bytes) { bytes.chop(1); }) << false
                               << "the manifest is";
    // Signed but faulty: a publisher's mistake must not send a client astray.
    QTest::newRow("not JSON") << same << BytesEdit([](QByteArray &bytes) { bytes.chop(2); }) << true
                              << "manifest: not a JSON object";
    QTest::newRow("other format") << setMember("", "format", QStringLiteral("tavo-manifest-v2")) << kept << true
                                  << "manifest: \"format\" is not tavo-manifest-v1";
    QTest::newRow("other version") << setMember("", "version", QStringLiteral("6.5")) << kept << true
                                   << "manifest: \"version\" is not the release's";
    QTest::newRow("other package size") << setMember("package", "size", 999) << kept << true
                                        << "manifest: it describes another package";
    QTest::newRow("other package hash") << setMember("package", "sha256", hex(sha256("other"))) << kept << true
                                        << "manifest: it describes another package";
    // 700 + 299 = 999, one byte short of the package's 1000.
    QTest::newRow("directory short of the end") << setMember("directory", "length", 299) << kept << true
                                                << "manifest: the central directory does not end the package";
    QTest::newRow("directory hash not hex") << setMember("directory", "sha256", QStringLiteral("x")) << kept << true
                                            << "manifest: \"sha256\" is not 64 lower-case";
    QTest::newRow("entries not a list") << setMember("", "entries", QJsonObject()) << kept << true
                                        << "manifest: \"entries\" is not an array";
    QTest::newRow("an entry not an object")
        << ManifestEdit([](QJsonObject &manifest) {
               // Entries are counted from 0 in the messages, so the fifth one, added here, is
               // entry 4.
               QJsonArray entries = manifest.value(QLatin1String("entries")).toArray();
               entries.append(5);
               manifest.insert(QStringLiteral("entries"), entries);
           })
        << kept << true << "manifest: entry 4: not an object";

    // Paths an installation cannot write below its folder as they stand.
    const QList<std::pair<QString, QString>> paths = {
        {QStringLiteral("../Autorun.inf"), QStringLiteral("the path has a \"..\" part")},
        {QStringLiteral("Windows/../../evil.dll"), QStringLiteral("the path has a \"..\" part")},
        {QStringLiteral("./Autorun.inf"), QStringLiteral("the path has a \".\" part")},
        {QStringLiteral("/etc/evil"), QStringLiteral("the path is absolute")},
        {QStringLiteral("C:/evil.txt"), QStringLiteral("the path has a colon")},
        {QStringLiteral("C:evil.txt"), QStringLiteral("the path has a colon")},
        {QStringLiteral("Windows/TavoStudio.exe:stream"), QStringLiteral("the path has a colon")},
        {QStringLiteral("Windows\\evil.dll"), QStringLiteral("the path has a backslash")},
        {QStringLiteral("Windows//evil.dll"), QStringLiteral("the path has an empty part")},
        {QStringLiteral("Windows//"), QStringLiteral("the path has an empty part")},
        {QString(), QStringLiteral("the path is empty")},
        {QStringLiteral("line\nbreak"), QStringLiteral("the path has a control character")},
    };
    // Only the row's title shows the line break as \n; the replacement works on a copy and the
    // path goes in unchanged. "Windows//" also turns entry 0, with its 40 bytes, into a folder
    // with content, so the reason expected there requires the path to be judged before the
    // content.
    for (const auto &[path, problem] : paths)
        QTest::addRow("path \"%s\"", qPrintable(QString(path).replace(QLatin1Char('\n'), QLatin1String("\\n"))))
            << renameEntry(0, path) << kept << true << problem;
    // Sets the flag alone and leaves the path "Windows/", so the two contradict each other.
    QTest::newRow("file path of a folder") << setEntry(1, "folder", false) << kept << true
                                           << "the path of a folder, and only of one, ends in '/'";
    QTest::newRow("listed twice") << renameEntry(3, QStringLiteral("Windows/TavoStudio.exe")) << kept << true
                                  << "manifest: entry \"Windows/TavoStudio.exe\": listed twice";
    // On a file system that ignores case, as Windows ones usually do, the two names would be one
    // file, and the second would overwrite the first.
    QTest::newRow("twice but for case") << renameEntry(3, QStringLiteral("windows/tavostudio.EXE")) << kept << true
                                        << "listed twice";
    // Entry 1 is "Windows/". Without its slash it is the same name, and one place cannot hold both
    // a file and a folder.
    QTest::newRow("a file and a folder of one name") << renameEntry(3, QStringLiteral("Windows")) << kept << true
                                                     << "listed twice";

    // Numbers.
    QTest::newRow("negative size") << setEntry(2, "size", -1) << kept << true
                                   << "manifest: entry 2: \"size\" is not a number";
    QTest::newRow("fractional offset") << setEntry(2, "offset", 119.5) << kept << true << "\"offset\" is not a number";
    QTest::newRow("length as a string") << setEntry(2, "length", QStringLiteral("468")) << kept << true
                                        << "\"length\" is not a number";
    // JSON numbers are read as doubles, which hold every whole number only up to 2^53, about
    // 9.0e15. Beyond that a size could be rounded without notice.
    QTest::newRow("beyond exact integers") << setEntry(2, "size", 1e17) << kept << true << "\"size\" is not a number";
    QTest::newRow("no sha256") << setEntry(2, "sha256", QJsonValue(QJsonValue::Undefined)) << kept << true
                               << "\"sha256\" is not a string";
    QTest::newRow("crc32 too long") << setEntry(2, "crc32", QStringLiteral("0a1b2c3d4")) << kept << true
                                    << "\"crc32\" is not 8 lower-case";
    QTest::newRow("folder flag not a bool") << setEntry(1, "folder", 1) << kept << true
                                            << "\"folder\" is not true or false";
    QTest::newRow("method 12") << setEntry(2, "method", 12) << kept << true << "compression method 12";
    // Entry 0 is stored, method 0, so its 40 bytes must take up 40 in the package and not 39.
    QTest::newRow("stored but shorter") << setEntry(0, "compressed", 39) << kept << true << "stored, but";
    // Entry 1 is also stored with 0 compressed bytes, so a size of 5 breaks the rule for stored
    // entries too. The reason expected requires the folder to be checked first.
    QTest::newRow("a folder with content") << setEntry(1, "size", 5) << kept << true << "a folder with content";

    // Where the bytes lie.
    QTest::newRow("offset past the package's end") << setEntry(3, "offset", 1001) << kept << true
                                                   << "its range runs past the start of the central directory";
    // 587 + 114 = 701, one byte into the directory that starts at 700.
    QTest::newRow("into the central directory") << setEntry(3, "length", 114) << kept << true
                                                << "its range runs past the start of the central directory";
    // Entry 2 ends at 587, so 586 shares one byte with it. The range still ends at 699, before the
    // directory, which leaves the overlap as the only fault.
    QTest::newRow("overlapping the one before") << setEntry(3, "offset", 586) << kept << true << "its range overlaps";
    // A zip local header has 30 fixed bytes before the name; with the 400 compressed ones that
    // makes 430, and 429 is one less.
    QTest::newRow("shorter than its data") << setEntry(2, "length", 429) << kept << true << "its range is shorter";
    // Leaves bytes 587 to 589 to no entry, while 590 + 110 = 700 still ends where the directory
    // starts.
    QTest::newRow("a gap is fine") << onEntry(3, [](QJsonObject &item) {
        item.insert(QStringLiteral("offset"), 590);
        item.insert(QStringLiteral("length"), 110);
    }) << kept << true << QString();
}

void tst_ReleaseManifest::read()
{
    QFETCH(ManifestEdit, edit);
    QFETCH(BytesEdit, spoil);
    QFETCH(bool, spoiltSigned);
    QFETCH(QString, reason);
    QJsonObject manifest = goodManifest();
    edit(manifest);
    QByteArray bytes = bytesOf(manifest);
    // The release is made from the bytes as they are at that moment, so exactly one of the two
    // calls to spoil runs, on the side of the signing the row asks for.
    if (spoiltSigned)
        spoil(bytes);
    const SignedRelease release = releaseFor(bytes);
    if (!spoiltSigned)
        spoil(bytes);
    QString why;
    const std::optional<ReleaseManifest> read = ReleaseManifest::read(bytes, release, &why);
    if (!reason.isEmpty()) {
        QVERIFY2(!read, qPrintable(QStringLiteral("accepted, expected: ") + reason));
        // A row gives only part of the message, so the wording around it may change without
        // breaking the test.
        QVERIFY2(why.contains(reason), qPrintable(why));
        return;
    }
    QVERIFY2(read, qPrintable(why));
    // The package and directory figures can be compared with fixed values because no accepted row
    // alters them. The entries are compared with the edited manifest instead, since the row with a
    // gap moves one.
    QCOMPARE(read->packageSize(), package.size());
    QCOMPARE(read->packageSha256(), sha256(package));
    QCOMPARE(read->directoryOffset(), 700);
    QCOMPARE(read->directoryLength(), 300);
    QCOMPARE(read->directorySha256(), sha256(package.mid(700)));
    const QJsonArray entries = manifest.value(QLatin1String("entries")).toArray();
    QCOMPARE(read->entries().size(), entries.size());
    for (qsizetype index = 0; index < entries.size(); ++index) {
        const QJsonObject expected = entries.at(index).toObject();
        const ManifestEntry &got = read->entries().at(index);
        QCOMPARE(got.path, expected.value(QLatin1String("path")).toString());
        QCOMPARE(got.folder, expected.value(QLatin1String("folder")).toBool());
        QCOMPARE(got.size, expected.value(QLatin1String("size")).toInteger());
        QCOMPARE(hex(got.sha256), expected.value(QLatin1String("sha256")).toString());
        // The eight hex digits come back as a number, and entry() gives the same ones to each
        // entry.
        QCOMPARE(got.crc32, quint32(0x0a1b2c3d));
        QCOMPARE(got.method, expected.value(QLatin1String("method")).toInt());
        QCOMPARE(got.compressed, expected.value(QLatin1String("compressed")).toInteger());
        QCOMPARE(got.offset, expected.value(QLatin1String("offset")).toInteger());
        QCOMPARE(got.length, expected.value(QLatin1String("length")).toInteger());
    }
}

// The names of tests/entry-names.json, the table the archive kit and the publishing tool are
// held to: a manifest that lists a name the kit refuses would send an update where a whole
// installation never goes.
void tst_ReleaseManifest::takesTheNamesTheKitTakes_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("accepted");
    QFile table(QFINDTESTDATA("../entry-names.json"));
    QVERIFY2(table.open(QIODevice::ReadOnly), "tests/entry-names.json not found");
    const QJsonArray names = QJsonDocument::fromJson(table.readAll()).object().value(QLatin1String("names")).toArray();
    // A table that does not parse also ends up as an empty list. Without this check there would be
    // no rows, and nothing would be tested.
    QVERIFY(!names.isEmpty());
    for (const QJsonValue &value : names) {
        const QJsonObject row = value.toObject();
        QString path = row.value(QLatin1String("name")).toString();
        // A name that starts with %OUT% becomes an absolute path this way.
        path.replace(QLatin1String("%OUT%"), QLatin1String("/outside"));
        QString title = path;
        // Control characters are replaced in the title only, to keep the test output readable. The
        // path column gets the name as it is.
        for (QChar &c : title) {
            if (c.unicode() < 0x20 || c.unicode() == 0x7f)
                c = QLatin1Char('?');
        }
        // The title goes in through "%s" because addRow() takes a printf format, and a percent
        // sign in a name would be read as part of it.
        QTest::addRow("%s", qPrintable(title)) << path << row.value(QLatin1String("accepted")).toBool();
    }
}

void tst_ReleaseManifest::takesTheNamesTheKitTakes()
{
    QFETCH(QString, path);
    QFETCH(bool, accepted);
    // The name alone, where the last entry lies: nothing else to clash with.
    QJsonObject manifest = goodManifest();
    // The bytes before 587 belong to no entry, which is a gap and allowed, so a refusal can only
    // come from the name.
    manifest.insert(QStringLiteral("entries"), QJsonArray{entry(path, 0, 8, 2, 587, 113)});
    const QByteArray bytes = bytesOf(manifest);
    QString why;
    const std::optional<ReleaseManifest> read = ReleaseManifest::read(bytes, releaseFor(bytes), &why);
    if (accepted) {
        QVERIFY2(read, qPrintable(why));
        QCOMPARE(read->entries().size(), 1);
        QCOMPARE(read->entries().first().path, path);
    } else {
        QVERIFY2(!read, "accepted");
        // Both parts are needed: the start shows that the entry was refused and not the manifest
        // around it, and "the path" that its name was the cause.
        QVERIFY2(why.startsWith(QLatin1String("manifest: entry \"")) && why.contains(QLatin1String("the path")),
                 qPrintable(why));
    }
}

// A v1 or v2 release signs no manifest: there is nothing to check one against.
void tst_ReleaseManifest::releaseWithoutManifest()
{
    // The bytes are good and would be accepted with the release as releaseFor() makes it. All
    // three manifest fields are then emptied, so the refusal can come only from the release.
    const QByteArray bytes = bytesOf(goodManifest());
    SignedRelease release = releaseFor(bytes);
    release.manifestPath.clear();
    release.manifestSize = -1;
    release.manifestSha256.clear();
    QString why;
    QVERIFY(!ReleaseManifest::read(bytes, release, &why));
    QCOMPARE(why, QStringLiteral("the release names no manifest"));
}

// The manifest host/publish.py makes of a package libzip wrote is read, and each entry's
// range starts with its local header naming it.
void tst_ReleaseManifest::takesWhatThePublisherWrites()
{
#if !defined(TAVO_TEST_PYTHON) || !defined(TAVO_TEST_HOST_DIR)
    QSKIP("no Python on the build machine to run the publishing tool with");
#else
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("DUNO_6.4.zip"));
    // A folder, a text, a stored file, an empty one and a name outside ASCII. That last literal is
    // split after \x9c because the b and e that follow are hex digits and would be taken into the
    // escape.
    const QList<testarchive::Entry> written = {
        testarchive::folder("Windows/"),
        testarchive::file("Windows/TavoStudio.exe", testarchive::textBytes(50000, "program")),
        testarchive::file("Windows/Qt6Core.dll", testarchive::randomBytes(20000, 4), testarchive::Stored),
        testarchive::file("Windows/empty.txt", QByteArray()),
        testarchive::file("OSX/TavoLive.app/Contents/Resources/\xc3\x9c" "berblick.txt", "u"),
    };
    const QString error = testarchive::writeZip(path, written);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QString published;
    const QByteArray bytes = manifestByPublisher(QStringLiteral(TAVO_TEST_PYTHON), QStringLiteral(TAVO_TEST_HOST_DIR),
                                                 path, QStringLiteral("6.4"), &published);
    QVERIFY2(!bytes.isEmpty(), qPrintable(published));

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray zip = file.readAll();
    SignedRelease release = releaseFor(bytes);
    // releaseFor() filled in the constant package; without the zip's own size and hash the
    // manifest would be refused as describing another package.
    release.size = zip.size();
    release.sha256 = sha256(zip);
    QString why;
    const std::optional<ReleaseManifest> read = ReleaseManifest::read(bytes, release, &why);
    QVERIFY2(read, qPrintable(why));
    QCOMPARE(read->entries().size(), written.size());
    // mid() without a length runs to the end of the zip. The next check makes sure the directory's
    // range ends there too, so both speak of the same bytes.
    QCOMPARE(read->directorySha256(), sha256(zip.mid(read->directoryOffset())));
    QCOMPARE(read->directoryOffset() + read->directoryLength(), zip.size());
    QStringList paths;
    for (const ManifestEntry &entry : read->entries()) {
        paths.append(entry.path);
        const QByteArray range = zip.mid(entry.offset, entry.length);
        QVERIFY(range.startsWith("PK\x03\x04"));
        // The name's length stands in bytes 26 and 27 of a local header, low byte first, and the
        // name starts at 30. For Windows/TavoStudio.exe they are 22 and 0. Without quint8 a byte
        // above 127 could turn negative and spoil the sum.
        const int nameLength = quint8(range[26]) | (quint8(range[27]) << 8);
        QCOMPARE(QString::fromUtf8(range.mid(30, nameLength)), entry.path);
        if (entry.path.endsWith(QLatin1String(".dll"))) {
            // Stored, and written to a file libzip can seek in: no data descriptor follows.
            QCOMPARE(entry.method, 0);
            // With nothing after the data, the last size bytes of the range are the file itself,
            // here 20000, so the hash can be checked without unpacking.
            QCOMPARE(sha256(range.right(entry.size)), entry.sha256);
        }
    }
    QStringList names;
    for (const testarchive::Entry &entry : written)
        names.append(QString::fromUtf8(entry.name));
    // Both lists are sorted because the manifest need not keep the order of writing; what counts
    // is that no name is lost, added or changed.
    paths.sort();
    names.sort();
    QCOMPARE(paths, names);
#endif
}

QTEST_MAIN(tst_ReleaseManifest)
#include "tst_releasemanifest.moc"
