// The signed members of a version document in each of its forms: what is read from them, what
// is refused, and that the record on the stick gives back what was written.
#include "recordfile.h"
#include "releasedocuments.h"
#include "releaserecord.h"
#include "releasesignature.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

using Edit = std::function<void(QJsonObject &line)>;
Q_DECLARE_METATYPE(Edit)

namespace {

// The line builders and the row tables share these three values. The expected texts in forms_data
// spell 6.4 and the manifest path out literally, so another version here needs the same change
// there.
const QString version = QStringLiteral("6.4");
const QByteArray body = "the package";
// 19 bytes with the line end, against 11 for body, so a reader that mixed up the two sizes would
// show.
const QByteArray manifest = "{\"the\":\"manifest\"}\n";

// toHex gives 64 lower-case digits, the one spelling of a hash the rows expect to be accepted.
QByteArray hexHash(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// Bytes that are not JSON, such as an empty document after failed signing, give an empty object
// here rather than an error. The row using it then fails when the line is read.
QJsonObject lineOf(const QByteArray &document)
{
    return QJsonDocument::fromJson(document).object().value(QLatin1String("duno6")).toObject();
}

// The line comes in by value and the nested object is a copy too, so the caller's line keeps its
// manifest and the edited object has to be inserted again to count. The old signature stays on the
// line. An undefined value stands for "take this member out".
QJsonObject withManifest(QJsonObject line, const char *name, const QJsonValue &value)
{
    QJsonObject object = line.value(QLatin1String("manifest")).toObject();
    if (value.isUndefined())
        object.remove(QLatin1String(name));
    else
        object.insert(QLatin1String(name), value);
    line.insert(QStringLiteral("manifest"), object);
    return line;
}

} // namespace

// Each row starts from a correctly signed line. It is either read as it is, changed after signing
// and refused, or written to a stick and read back.
class tst_ReleaseSignature : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void forms_data();
    void forms();
    void refused_data();
    void refused();
    void recordGivesBackTheRelease_data();
    void recordGivesBackTheRelease();

private:
    // The package line of a document in each form host/README.md describes: v1 and v2 as
    // publishers wrote them before, v3 as host/publish.py writes it now.
    QJsonObject v1Line();
    QJsonObject v2Line();
    QJsonObject v3Line();

    // Signs every line and is the only key given to the reader, so a signature refused here comes
    // from changed members and not from a foreign key.
    TestSigningKey key;
};

// Runs before the row tables are filled, which matters because those already sign with the key. If
// it fails, Qt Test runs none of the test functions.
void tst_ReleaseSignature::initTestCase()
{
    QString error;
    QVERIFY2(key.generate(&error), qPrintable(error));
}

// Signs a text put together by hand. It must agree byte for byte, final line end included, with
// the text the reader builds from the members. There is no serial in it, and the size goes into
// the JSON as a string.
QJsonObject tst_ReleaseSignature::v1Line()
{
    QString error;
    const QByteArray hash = hexHash(body);
    const QByteArray text = "tavo-package-v1\nline=duno6\nversion=" + version.toUtf8() + "\nsize="
        + QByteArray::number(body.size()) + "\nsha256=" + hash + '\n';
    const QByteArray signature = key.sign(text, &error);
    if (signature.isEmpty())
        qWarning().noquote() << "not signed:" << error;
    return QJsonObject{{QStringLiteral("version"), version},
                       {QStringLiteral("size"), QString::number(body.size())},
                       {QStringLiteral("sha256"), QString::fromLatin1(hash)},
                       {QStringLiteral("signature"), QString::fromLatin1(signature.toBase64())}};
}

QJsonObject tst_ReleaseSignature::v2Line()
{
    QString error;
    const QJsonObject line = lineOf(signedVersionJson(key, version, body, 7, &error));
    if (!error.isEmpty())
        qWarning().noquote() << "not signed:" << error;
    return line;
}

// Same version, package and serial 7 as the v2 line, so the manifest is what sets the two apart in
// the rows that add or remove it.
QJsonObject tst_ReleaseSignature::v3Line()
{
    QString error;
    const QJsonObject line = lineOf(signedVersionJsonV3(key, version, body, manifest, 7, &error));
    if (!error.isEmpty())
        qWarning().noquote() << "not signed:" << error;
    return line;
}

void tst_ReleaseSignature::forms_data()
{
    QTest::addColumn<QJsonObject>("line");
    QTest::addColumn<QByteArray>("signedText"); // as host/README.md spells it out
    QTest::addColumn<qint64>("serial");
    QTest::addColumn<bool>("hasSerial");
    QTest::addColumn<bool>("hasManifest");

    const QByteArray hash = hexHash(body);
    const QByteArray size = QByteArray::number(body.size());
    QTest::newRow("v1") << v1Line()
                        << "tavo-package-v1\nline=duno6\nversion=6.4\nsize=" + size + "\nsha256=" + hash + '\n'
                        << qint64(0) << false << false;
    QTest::newRow("v2") << v2Line() << signedTextV2(7, version, body.size(), hash) << qint64(7) << true << false;
    // The order of the lines is part of what is signed: manifest first, then serial, version and
    // package. With the values above, manifest.size is 19 and the later size is 11.
    QTest::newRow("v3") << v3Line()
                        << "tavo-package-v3\nline=duno6\nmanifest.path=duno/DUNO_6.4.manifest.json\nmanifest.size="
            + QByteArray::number(manifest.size()) + "\nmanifest.sha256=" + hexHash(manifest)
            + "\nserial=7\nversion=6.4\nsize=" + size + "\nsha256=" + hash + '\n'
                        << qint64(7) << true << true;
}

void tst_ReleaseSignature::forms()
{
    QFETCH(QJsonObject, line);
    QFETCH(QByteArray, signedText);
    QFETCH(qint64, serial);
    QFETCH(bool, hasSerial);
    QFETCH(bool, hasManifest);
    SignedRelease release;
    QString reason;
    QVERIFY2(readSignedRelease(line, {key.publicKey()}, &release, &reason), qPrintable(reason));
    QCOMPARE(release.version, version);
    QCOMPARE(release.size, body.size());
    QCOMPARE(release.sha256, QCryptographicHash::hash(body, QCryptographicHash::Sha256));
    // A v1 line gives serial 0, and hasSerial is what marks that as "none given".
    QCOMPARE(release.serial, serial);
    QCOMPARE(release.hasSerial, hasSerial);
    QCOMPARE(release.hasManifest(), hasManifest);
    // Without a manifest the path and hash stay empty and the size is -1, which no real manifest
    // can have.
    QCOMPARE(release.manifestPath, hasManifest ? manifestPathOf(version) : QString());
    QCOMPARE(release.manifestSize, hasManifest ? manifest.size() : qint64(-1));
    QCOMPARE(release.manifestSha256,
             hasManifest ? QCryptographicHash::hash(manifest, QCryptographicHash::Sha256) : QByteArray());
    QCOMPARE(release.line, line);
    // Rebuilds the text from the fields just read, so a field lost or altered in reading shows up
    // here as well.
    QCOMPARE(signedReleaseText(release), signedText);
}

void tst_ReleaseSignature::refused_data()
{
    QTest::addColumn<QJsonObject>("line");
    QTest::addColumn<QString>("reason"); // what the reason starts with

    // The rows below edit copies of this one line and keep its signature. Those with a malformed
    // member would fail the signature too, so the expected reason also shows that the form is
    // checked first.
    const QJsonObject v3 = v3Line();
    const QString unsigned_ = QStringLiteral("the signature does not match");
    const auto manifestMember = [&](const char *name, const QJsonValue &value) { return withManifest(v3, name, value); };
    for (const char *name : {"path", "size", "sha256"}) {
        QTest::addRow("manifest without %s", name)
            << manifestMember(name, QJsonValue(QJsonValue::Undefined))
            << QStringLiteral("member \"manifest.%1\" is missing").arg(QLatin1String(name));
        QTest::addRow("manifest %s not a string", name)
            << manifestMember(name, 5) << QStringLiteral("member \"manifest.%1\" is not a string").arg(QLatin1String(name));
    }
    QJsonObject notObject = v3;
    notObject.insert(QStringLiteral("manifest"), QStringLiteral("duno/DUNO_6.4.manifest.json"));
    QTest::newRow("manifest not an object") << notObject << "member \"manifest\" is not an object";

    const QString badPath = QStringLiteral("member \"manifest.path\" is not a plain path");
    // In turn: empty, absolute, climbing out at the start and in the middle, an empty part, a
    // trailing slash, a backslash, a drive, a hidden name, a space, a query, a percent escape, a
    // non-ASCII letter, and a name of plain letters that only its length of 257 rules out.
    const QStringList paths = {
        QString(),     QStringLiteral("/duno/m.json"),   QStringLiteral("../m.json"),    QStringLiteral("duno/../m.json"),
        QStringLiteral("duno//m.json"), QStringLiteral("duno/m.json/"), QStringLiteral("duno\\m.json"),
        QStringLiteral("C:/m.json"),    QStringLiteral("duno/.m.json"), QStringLiteral("duno/m json"),
        QStringLiteral("duno/m.json?x"), QStringLiteral("duno/m%2e.json"), QStringLiteral("duno/Ü.json"),
        QString(257, QLatin1Char('m')),
    };
    // The row name takes the first 20 characters, which keeps the 257-letter path readable in the
    // output.
    for (const QString &path : paths)
        QTest::addRow("manifest path \"%s\"", qPrintable(path.left(20))) << manifestMember("path", path) << badPath;

    const QString badSize = QStringLiteral("member \"manifest.size\" is not a number of bytes");
    // The last one would still fit a qint64, whose maximum is 9223372036854775807, so it is
    // refused without any overflow.
    for (const char *size : {"", "-1", "012", "1e3", " 5", "0x10", "1234567890123456789"})
        QTest::addRow("manifest size \"%s\"", size) << manifestMember("size", QString::fromLatin1(size)) << badSize;
    const QString badHash = QStringLiteral("member \"manifest.sha256\" is not 64 lower-case hexadecimal digits");
    QTest::newRow("manifest hash upper-case") << manifestMember("sha256", QString::fromLatin1(hexHash(manifest).toUpper()))
                                              << badHash;
    QTest::newRow("manifest hash short") << manifestMember("sha256", QString::fromLatin1(hexHash(manifest).left(63)))
                                         << badHash;
    // Right length, wrong digits: the counterpart of the 63-digit row.
    QTest::newRow("manifest hash not hex") << manifestMember("sha256", QString(64, QLatin1Char('g'))) << badHash;

    // Each member is covered: changed after signing, the document no longer verifies.
    QTest::newRow("manifest path changed") << manifestMember("path", QStringLiteral("duno/DUNO_6.5.manifest.json"))
                                           << unsigned_;
    // 20 instead of 19 is a well-formed size, so only the signature can tell that it was changed.
    QTest::newRow("manifest size changed") << manifestMember("size", QString::number(manifest.size() + 1)) << unsigned_;
    QTest::newRow("manifest hash changed") << manifestMember("sha256", QString::fromLatin1(hexHash("other")))
                                           << unsigned_;
    QJsonObject otherSerial = v3;
    otherSerial.insert(QStringLiteral("serial"), QStringLiteral("8"));
    QTest::newRow("serial changed") << otherSerial << unsigned_;
    // A v2 signature does not cover a manifest added to its document, nor a v3 one a document
    // whose manifest was taken away.
    QJsonObject added = v2Line();
    added.insert(QStringLiteral("manifest"), v3.value(QLatin1String("manifest")));
    QTest::newRow("manifest added to a v2 document") << added << unsigned_;
    // What remains has the members of a v2 line, but the signature was made over the v3 text.
    QJsonObject removed = v3;
    removed.remove(QLatin1String("manifest"));
    QTest::newRow("manifest removed from a v3 document") << removed << unsigned_;
    // Refused for its form, before the signature is considered.
    QJsonObject noSerial = v3;
    noSerial.remove(QLatin1String("serial"));
    QTest::newRow("manifest without serial") << noSerial << "member \"manifest\" comes without a \"serial\"";
}

void tst_ReleaseSignature::refused()
{
    QFETCH(QJsonObject, line);
    QFETCH(QString, reason);
    SignedRelease release;
    // A marker to show that a refused line leaves the caller's release as it was.
    release.version = QStringLiteral("untouched");
    QString why;
    QVERIFY(!readSignedRelease(line, {key.publicKey()}, &release, &why));
    // Only the start is compared, so a reason may go on with details.
    QVERIFY2(why.startsWith(reason), qPrintable(why));
    QCOMPARE(release.version, QStringLiteral("untouched"));
}

void tst_ReleaseSignature::recordGivesBackTheRelease_data()
{
    QTest::addColumn<QJsonObject>("line");
    QTest::newRow("v1") << v1Line();
    QTest::newRow("v2") << v2Line();
    QTest::newRow("v3") << v3Line();
}

// What the stick records is read back as the very release installed, manifest and all.
void tst_ReleaseSignature::recordGivesBackTheRelease()
{
    QFETCH(QJsonObject, line);
    QTemporaryDir stick;
    QTemporaryDir settings;
    QVERIFY(stick.isValid() && settings.isValid());
    SignedRelease written;
    QString reason;
    QVERIFY2(readSignedRelease(line, {key.publicKey()}, &written, &reason), qPrintable(reason));
    // The settings file and host are needed to construct the record, but this test only uses its
    // stick side.
    const ReleaseRecord record({key.publicKey()}, settings.filePath(QStringLiteral("installer.ini")),
                               QStringLiteral("host.example:443"));
    writeReleaseRecord(stick.path(), written);
    const std::optional<SignedRelease> read = record.onStick(stick.path());
    // Ends the test when nothing was read, before the optional is dereferenced below.
    QVERIFY(read);
    QCOMPARE(read->version, written.version);
    QCOMPARE(read->size, written.size);
    QCOMPARE(read->sha256, written.sha256);
    QCOMPARE(read->serial, written.serial);
    QCOMPARE(read->hasSerial, written.hasSerial);
    QCOMPARE(read->manifestPath, written.manifestPath);
    QCOMPARE(read->manifestSize, written.manifestSize);
    QCOMPARE(read->manifestSha256, written.manifestSha256);
    // Holds the members as they came, signature included, which the field comparisons above do not
    // cover.
    QCOMPARE(read->line, written.line);
    QCOMPARE(signedReleaseText(*read), signedReleaseText(written));
}

// The class is declared in this source file, so the moc output has to be included after it.
QTEST_MAIN(tst_ReleaseSignature)
#include "tst_releasesignature.moc"
