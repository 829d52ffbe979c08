// The releases a user has had, on their own: the record on the stick (as the stick's side
// writes it) and the highest serial each host has offered, and what they let be installed.
// No window, no network.
#include "recordfile.h"
#include "releasedocuments.h"
#include "releaserecord.h"
#include "releasesignature.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

class tst_ReleaseRecord : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void refusal_data();
    void refusal();
    void recordReplacedNotFollowed();

private:
    // The release serial and version, signed by key as the host signs them.
    SignedRelease release(const TestSigningKey &key, qint64 serial, const QString &version);

    TestSigningKey key;
    TestSigningKey otherKey;
    std::unique_ptr<QTemporaryDir> stick;
    std::unique_ptr<QTemporaryDir> settings;
};

void tst_ReleaseRecord::initTestCase()
{
    QString error;
    QVERIFY2(key.generate(&error) && otherKey.generate(&error), qPrintable(error));
}

void tst_ReleaseRecord::init()
{
    stick = std::make_unique<QTemporaryDir>();
    settings = std::make_unique<QTemporaryDir>();
    QVERIFY(stick->isValid() && settings->isValid());
}

SignedRelease tst_ReleaseRecord::release(const TestSigningKey &by, qint64 serial, const QString &version)
{
    QString error;
    const QByteArray document = signedVersionJson(by, version, "the package " + version.toUtf8(), serial, &error);
    const QJsonObject line = QJsonDocument::fromJson(document).object().value(QLatin1String("duno6")).toObject();
    SignedRelease read;
    QString reason;
    // Read with both keys: the record's own check is what decides which counts.
    if (!readSignedRelease(line, {key.publicKey(), otherKey.publicKey()}, &read, &reason))
        qWarning().noquote() << "test release not read:" << reason << error;
    return read;
}

void tst_ReleaseRecord::refusal_data()
{
    QTest::addColumn<qint64>("stickSerial"); // the stick's record; 0: none
    QTest::addColumn<bool>("stickByOtherKey");
    QTest::addColumn<qint64>("seenSerial"); // the highest offered before; 0: none
    QTest::addColumn<qint64>("offered");
    QTest::addColumn<QString>("refusal"); // against what: the offered version, the newer one

    const QString olderThanStick = QStringLiteral("the stick's: 6.%1, 6.%2");
    const QString olderThanSeen = QStringLiteral("seen before: 6.%1, 6.%2");
    QTest::newRow("nothing before") << qint64(0) << false << qint64(0) << qint64(3) << QString();
    QTest::newRow("the stick's own again") << qint64(3) << false << qint64(0) << qint64(3) << QString();
    QTest::newRow("newer than the stick's") << qint64(3) << false << qint64(0) << qint64(4) << QString();
    QTest::newRow("older than the stick's") << qint64(3) << false << qint64(0) << qint64(2) << olderThanStick.arg(2).arg(3);
    QTest::newRow("a record of a key not trusted counts as none")
        << qint64(9) << true << qint64(0) << qint64(2) << QString();
    QTest::newRow("older than offered before") << qint64(0) << false << qint64(5) << qint64(4) << olderThanSeen.arg(4).arg(5);
    QTest::newRow("the one offered before") << qint64(0) << false << qint64(5) << qint64(5) << QString();
}

namespace {
QString described(const std::optional<ReleaseRefusal> &refusal)
{
    if (!refusal)
        return QString();
    return (refusal->against == ReleaseRefusal::Against::Stick ? QStringLiteral("the stick's: ")
                                                                : QStringLiteral("seen before: "))
        + refusal->offered + QStringLiteral(", ") + refusal->held;
}
} // namespace

void tst_ReleaseRecord::refusal()
{
    QFETCH(qint64, stickSerial);
    QFETCH(bool, stickByOtherKey);
    QFETCH(qint64, seenSerial);
    QFETCH(qint64, offered);
    QFETCH(QString, refusal);
    const QString settingsFile = settings->filePath(QStringLiteral("installer.ini"));
    // The record is checked with the build's key alone.
    const ReleaseRecord record({key.publicKey()}, settingsFile, QStringLiteral("host.example:443"));
    if (stickSerial > 0) {
        writeReleaseRecord(stick->path(),
                           release(stickByOtherKey ? otherKey : key, stickSerial, QStringLiteral("6.%1").arg(stickSerial)));
    }
    if (seenSerial > 0)
        record.remember(release(key, seenSerial, QStringLiteral("6.%1").arg(seenSerial)));
    QCOMPARE(described(record.refusal(stick->path(), release(key, offered, QStringLiteral("6.%1").arg(offered)))),
             refusal);
    // Another host's serials are its own.
    const ReleaseRecord otherHost({key.publicKey()}, settingsFile, QStringLiteral("other.example:443"));
    if (stickSerial == 0)
        QVERIFY(!otherHost.refusal(stick->path(), release(key, offered, QStringLiteral("6.%1").arg(offered))));
}

// The record goes in the place of a link there, and what the link leads to is not written.
void tst_ReleaseRecord::recordReplacedNotFollowed()
{
#ifndef Q_OS_UNIX
    QSKIP("needs symbolic links; QFile::link makes shortcuts on Windows");
#else
    QTemporaryDir outside;
    QVERIFY(outside.isValid());
    const QString victim = outside.filePath(QStringLiteral("victim.txt"));
    QVERIFY(testarchive::writeFile(victim, "the user's"));
    const QString path = stick->filePath(ReleaseRecord::fileName());
    QVERIFY(QFile::link(victim, path));
    const ReleaseRecord record({key.publicKey()}, settings->filePath(QStringLiteral("installer.ini")),
                               QStringLiteral("host.example:443"));
    writeReleaseRecord(stick->path(), release(key, 7, QStringLiteral("6.7")));
    QVERIFY(!QFileInfo(path).isSymLink());
    QFile file(victim);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("the user's"));
    const std::optional<SignedRelease> onStick = record.onStick(stick->path());
    QVERIFY(onStick);
    QCOMPARE(onStick->serial, qint64(7));
#endif
}

QTEST_MAIN(tst_ReleaseRecord)
#include "tst_releaserecord.moc"
