// The version check on its own, without a window: what it accepts, what it refuses, and
// that a host cannot make it hold more than a small document.
#include "downloadhost.h"
#include "versioncheck.h"
#include "onlinetest.h"

#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using Route = TestHttpsServer::Route;

namespace {
// Both tests put their reply under this path, so the rows that end in success also show that the
// check asks for it there.
const QString versionPath = QStringLiteral("/download/latest.json");
}

// Each row of documents() puts one reply on a local HTTPS server, runs a real VersionCheck through
// a DownloadHost against it, and compares the JobResult and VersionResult with the row's columns.
// The signing key is shared by the whole run, while server, host and check are new for each row.
class tst_VersionCheck : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void documents_data();
    void documents();
    void cancelWhileWaitingForProxy();

private:
    TestSigningKey releaseKey;
    std::unique_ptr<TestHttpsServer> server;
};

void tst_VersionCheck::initTestCase()
{
    // A failure here makes Qt Test skip the test functions, so the data rows can rely on having a
    // key to sign with.
    QString error;
    QVERIFY2(releaseKey.generate(&error), qPrintable(error));
}

void tst_VersionCheck::init()
{
    // Runs before each data row, but after documents_data(), which therefore must not touch
    // server: it is still null there.
    server = std::make_unique<TestHttpsServer>();
    QVERIFY2(server->start(), qPrintable(server->errorString()));
}

void tst_VersionCheck::cleanup()
{
    server.reset();
}

void tst_VersionCheck::documents_data()
{
    QTest::addColumn<Route>("route");
    QTest::addColumn<bool>("signedDocuments");
    QTest::addColumn<QString>("version"); // empty: the check fails
    // Failure codes are 0 or above and -1 means success; documents() picks its branch by that
    // sign.
    QTest::addColumn<int>("failure"); // the check's code where it fails
    QTest::addColumn<QByteArray>("manifest"); // what a v3 document signs as its manifest; empty: none

    const int none = -1;
    const int error = int(VersionCheck::Code::Error);
    const int refused = int(VersionCheck::Code::Refused);
    QString signError;
    const QByteArray body = testarchive::randomBytes(1000, 5);
    const QByteArray signedDocument = signedVersionJson(releaseKey, QStringLiteral("6.3"), body, 4, &signError);
    QVERIFY2(signError.isEmpty(), qPrintable(signError));

    // Padded with spaces, which JSON ignores, to the size given.
    const auto padded = [](const QByteArray &document, qsizetype size) {
        // A 60-byte document padded to 100 gets 40 spaces. The size must not be below the
        // document's own, since nothing is cut off.
        return document + QByteArray(size - document.size(), ' ');
    };
    const qint64 limit = VersionCheck::documentLimit;
    QTest::newRow("plain") << Route::reply(200, versionJson(QStringLiteral("6.2"))) << false << "6.2" << none
                           << QByteArray();
    QTest::newRow("exactly the limit") << Route::reply(200, padded(versionJson(QStringLiteral("6.2")), limit)) << false
                                       << "6.2" << none << QByteArray();
    // Still valid JSON with an acceptable version, so only its size can make the check fail.
    // Together with the row before, this pins the limit as inclusive.
    QTest::newRow("a byte past the limit")
        << Route::reply(200, padded(versionJson(QStringLiteral("6.2")), limit + 1)) << false << "" << error
        << QByteArray();
    QTest::newRow("past the limit, no length")
        << Route::reply(200, padded(versionJson(QStringLiteral("6.2")), 4 * limit)).withoutLength() << false << ""
        << error << QByteArray();
    // The reply has no end to wait for, so the check has to give up by itself within the time
    // documents() allows.
    QTest::newRow("a host that never stops") << Route::endless(versionJson(QStringLiteral("6.2"))) << false << ""
                                             << error << QByteArray();
    QTest::newRow("404") << Route::reply(404, "missing") << false << "" << error << QByteArray();
    QTest::newRow("signed") << Route::reply(200, signedDocument) << true << "6.3" << none << QByteArray();
    QByteArray tampered = signedDocument;
    // replace() does nothing when the text is not found, so the spacing and the quoted 4 must
    // match what signedVersionJson() writes. Otherwise the document stays validly signed and the
    // row fails.
    tampered.replace("\"serial\": \"4\"", "\"serial\": \"5\"");
    QTest::newRow("signed, serial changed") << Route::reply(200, tampered) << true << "" << refused << QByteArray();
    // As host/publish.py signs by default: the manifest's members reach the result.
    const QByteArray manifest = "{\"entries\":[]}\n";
    const QByteArray v3Document = signedVersionJsonV3(releaseKey, QStringLiteral("6.3"), body, manifest, 4, &signError);
    QVERIFY2(signError.isEmpty(), qPrintable(signError));
    QTest::newRow("signed v3") << Route::reply(200, v3Document) << true << "6.3" << none << manifest;
    QByteArray otherManifest = v3Document;
    // Swaps one 64-digit hash for another, so the document keeps its length and form and only the
    // signed content differs.
    otherManifest.replace(QCryptographicHash::hash(manifest, QCryptographicHash::Sha256).toHex(),
                          QCryptographicHash::hash("other", QCryptographicHash::Sha256).toHex());
    QTest::newRow("signed v3, manifest changed") << Route::reply(200, otherManifest) << true << "" << refused
                                                 << QByteArray();
    QTest::newRow("unsigned where a key is set") << Route::reply(200, versionJson(QStringLiteral("6.2"))) << true << ""
                                                 << refused << QByteArray();
}

void tst_VersionCheck::documents()
{
    QFETCH(Route, route);
    QFETCH(bool, signedDocuments);
    QFETCH(QString, version);
    QFETCH(int, failure);
    QFETCH(QByteArray, manifest);
    server->setRoute(versionPath, route);
    OnlineTestSeams seams = onlineSeams(*server);
    DownloadHost host(seams);
    // The check holds a pointer to host, so host is declared first and destroyed last. An empty
    // key list is the case in which unsigned documents are accepted.
    VersionCheck check(&host, signedDocuments ? QList<QByteArray>{releaseKey.publicKey()} : QList<QByteArray>{});
    QSignalSpy finished(&check, &VersionCheck::finished);

    check.start();
    QVERIFY(check.isRunning());
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);
    QVERIFY(!check.isRunning());
    const JobResult ended = finished.first().first().value<JobResult>();
    if (failure >= 0) {
        QVERIFY(!ended.done());
        QCOMPARE(ended.code, failure);
        return;
    }
    QCOMPARE(ended.as<VersionCheck::Code>(), VersionCheck::Code::Done);
    const VersionResult &result = check.versionResult();
    QCOMPARE(result.version, version);
    QCOMPARE(result.release.has_value(), signedDocuments);
    // Also keeps the lines below from reading an empty optional.
    if (!signedDocuments)
        return;
    QCOMPARE(result.release->serial, 4);
    QCOMPARE(result.release->hasManifest(), !manifest.isEmpty());
    if (!manifest.isEmpty()) {
        // The path is fixed text containing 6.3, while size and hash are computed from the row's
        // manifest.
        QCOMPARE(result.release->manifestPath, QStringLiteral("duno/DUNO_6.3.manifest.json"));
        QCOMPARE(result.release->manifestSize, manifest.size());
        QCOMPARE(result.release->manifestSha256, QCryptographicHash::hash(manifest, QCryptographicHash::Sha256));
    }
}

// A check cancelled while the proxy lookup runs is never sent.
void tst_VersionCheck::cancelWhileWaitingForProxy()
{
    server->setRoute(versionPath, Route::reply(200, versionJson(QStringLiteral("6.2"))));
    OnlineTestSeams seams = onlineSeams(*server);
    // Starts at 0, so the lookup blocks until release(). The lambda shares ownership, which keeps
    // the semaphore alive for as long as the lookup may use it.
    auto lookupMayEnd = std::make_shared<QSemaphore>();
    seams.proxyFor = [lookupMayEnd](const QUrl &) {
        lookupMayEnd->tryAcquire(1, 10000);
        return QNetworkProxy(QNetworkProxy::NoProxy);
    };
    DownloadHost host(seams);
    VersionCheck check(&host, {});
    QSignalSpy finished(&check, &VersionCheck::finished);
    check.start();
    QVERIFY(check.isRunning());
    check.cancel();
    // Posted, never from inside cancel().
    QCOMPARE(finished.count(), 0);
    // The lookup is still held here, so the cancelled result has to arrive without waiting for it.
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(finished.first().first().value<JobResult>().as<VersionCheck::Code>(), VersionCheck::Code::Cancelled);
    QVERIFY(!check.isRunning());
    lookupMayEnd->release();
    QTRY_VERIFY(host.proxyKnown());
    // Gives a request sent by mistake after the lookup time to reach the server; without the wait
    // the list could be empty merely because it was read too early.
    QTest::qWait(200);
    QVERIFY(server->requestedPaths().isEmpty());
}

QTEST_MAIN(tst_VersionCheck)
#include "tst_versioncheck.moc"
