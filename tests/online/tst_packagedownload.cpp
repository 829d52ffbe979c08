// The package download on its own, without a window: resuming after drops, starting over
// where it cannot, the release it was started for, and its cancel before anything is sent.
#include "downloadhost.h"
#include "packagedownload.h"
#include "onlinetest.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QSemaphore>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>
#include <optional>

using Route = TestHttpsServer::Route;

namespace {
const QString packagePath = QStringLiteral("/download/duno/DUNO_1.2.zip");

std::optional<SignedRelease> signedRelease(const QByteArray &document, const QByteArray &publicKey)
{
    const QJsonObject line = QJsonDocument::fromJson(document).object().value(QLatin1String("duno6")).toObject();
    SignedRelease release;
    QString reason;
    if (!readSignedRelease(line, {publicKey}, &release, &reason)) {
        qWarning().noquote() << reason;
        return std::nullopt;
    }
    return release;
}

// The code a spied finished carried.
PackageDownload::Code code(const QList<QVariant> &finished)
{
    return finished.first().value<JobResult>().as<PackageDownload::Code>();
}
}

class tst_PackageDownload : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void dropsAreResumed_data();
    void dropsAreResumed();
    void resumeKeepsItsVersion();
    void cancelBeforeTheRequestIsSent();
    void refusedHeads_data();
    void refusedHeads();

private:
    QString tempZip() const { return tempDir->path() + QStringLiteral("/temp.zip"); }
    std::optional<SignedRelease> signedRelease(const QByteArray &document) const
    {
        return ::signedRelease(document, releaseKey.publicKey());
    }

    std::unique_ptr<QTemporaryDir> tempDir;
    TestSigningKey releaseKey;
    std::unique_ptr<TestHttpsServer> server;
};

void tst_PackageDownload::initTestCase()
{
    tempDir = std::make_unique<QTemporaryDir>();
    QVERIFY(tempDir->isValid());
    useTemporaryFolder(tempDir->path());
    QCOMPARE(QStandardPaths::writableLocation(QStandardPaths::TempLocation), tempDir->path());
    QString error;
    QVERIFY2(releaseKey.generate(&error), qPrintable(error));
}

void tst_PackageDownload::init()
{
    server = std::make_unique<TestHttpsServer>();
    QVERIFY2(server->start(), qPrintable(server->errorString()));
    QFile::remove(tempZip());
}

void tst_PackageDownload::cleanup()
{
    server.reset();
}

void tst_PackageDownload::dropsAreResumed_data()
{
    QTest::addColumn<Route>("route");
    QTest::addColumn<QByteArray>("changedBody"); // served from the second request on, with another ETag
    QTest::addColumn<QByteArrayList>("ranges");  // the Range header of each request
    QTest::addColumn<QByteArrayList>("ifRanges");
    QTest::addColumn<bool>("barGoesOn");
    QTest::addColumn<bool>("signedDocument");
    QTest::addColumn<bool>("sameETag"); // changedBody is served under the first ETag

    const qsizetype size = 1000 * 1024;
    const QByteArray body = randomBytes(size, 29);
    const QByteArray etag = "\"r1\"";
    const auto from = [](qsizetype at) { return "bytes=" + QByteArray::number(qint64(at)) + '-'; };
    const qsizetype p10 = size / 10, p50 = size / 2, p90 = size * 9 / 10;

    // Each row twice: without a key, and with one, where the hash of the part kept must be
    // carried across a 206 and started again by a 200 or after a 416.
    const auto row = [](const char *name, const Route &route, const QByteArray &changedBody,
                        const QByteArrayList &ranges, const QByteArrayList &ifRanges, bool barGoesOn) {
        for (const bool signedDocument : {false, true}) {
            QTest::addRow("%s%s", name, signedDocument ? ", signed" : "")
                << route << changedBody << ranges << ifRanges << barGoesOn << signedDocument << false;
        }
    };
    row("drops at 10%, 50% and 90%", Route::resumable(body, etag, {p10, p50, p90}), QByteArray(),
        QByteArrayList{{}, from(p10), from(p50), from(p90)}, QByteArrayList{{}, etag, etag, etag}, true);
    row("drop after the first byte", Route::resumable(body, etag, {1}), QByteArray(), QByteArrayList{{}, from(1)},
        QByteArrayList{{}, etag}, true);
    row("drop one byte before the end", Route::resumable(body, etag, {size - 1}), QByteArray(),
        QByteArrayList{{}, from(size - 1)}, QByteArrayList{{}, etag}, true);
    Route dated = Route::resumable(body, {}, {p90});
    dated.lastModified = "Tue, 15 Dec 2026 10:00:00 GMT";
    row("Last-Modified as the validator", dated, QByteArray(), QByteArrayList{{}, from(p90)},
        QByteArrayList{{}, dated.lastModified}, true);
    Route ignoring = Route::resumable(body, etag, {p50});
    ignoring.ranges = false;
    row("host ignores Range: 200, from the start", ignoring, QByteArray(), QByteArrayList{{}, from(p50)},
        QByteArrayList{{}, etag}, false);
    row("ETag changed: the new package, whole", Route::resumable(body, etag, {p50}), randomBytes(size + 77, 31),
        QByteArrayList{{}, from(p50)}, QByteArrayList{{}, etag}, false);
    Route refusing = Route::resumable(body, etag, {p50});
    refusing.refuseRanges = true;
    row("416: asked again without Range", refusing, QByteArray(), QByteArrayList{{}, from(p50), {}},
        QByteArrayList{{}, etag, {}}, false);
    Route weak = Route::resumable(body, "W/\"r1\"", {p50});
    row("weak ETag: no range, from the start", weak, QByteArray(), QByteArrayList{{}, {}}, QByteArrayList{{}, {}},
        false);
    row("no validator: no range, from the start", Route::resumable(body, {}, {p50}), QByteArray(),
        QByteArrayList{{}, {}}, QByteArrayList{{}, {}}, false);
    // A host that answers the range with other bytes under the same ETag: only the
    // signature can tell, and the spliced package must not reach the stick.
    QTest::newRow("206 with the same ETag but other bytes, signed")
        << Route::resumable(body, etag, {p50}) << randomBytes(size, 47) << QByteArrayList{{}, from(p50)}
        << QByteArrayList{{}, etag} << true << true << true;
}

// A dropped package download goes on where it stopped while the host still has the same
// package, and starts over where it cannot: never a package spliced from two.
void tst_PackageDownload::dropsAreResumed()
{
    QFETCH(Route, route);
    QFETCH(QByteArray, changedBody);
    QFETCH(QByteArrayList, ranges);
    QFETCH(QByteArrayList, ifRanges);
    QFETCH(bool, barGoesOn);
    QFETCH(bool, signedDocument);
    QFETCH(bool, sameETag);
    // What the host signs: the package it ends up sending whole.
    const QByteArray expected = changedBody.isEmpty() || sameETag ? route.body : changedBody;
    QString error;
    server->setRoute(packagePath, route);
    if (!changedBody.isEmpty()) {
        const QByteArray changedETag = sameETag ? route.etag : QByteArray("\"r2\"");
        connect(server.get(), &TestHttpsServer::requestReceived, this, [&, changedETag](const QString &path) {
            if (path == packagePath && server->requestedPaths().count(packagePath) == 2)
                server->setRoute(packagePath, Route::resumable(changedBody, changedETag));
        });
    }
    // A hash wrongly carried or reset shows as a refused package.
    const QRegularExpression refusedPackage(QStringLiteral("^package refused: its SHA-256 [0-9a-f]{64} is not the signed %1$")
                                                .arg(QString::fromLatin1(QCryptographicHash::hash(expected, QCryptographicHash::Sha256).toHex())));
    if (sameETag)
        QTest::ignoreMessage(QtWarningMsg, refusedPackage);
    else
        QTest::failOnWarning(QRegularExpression(QStringLiteral("refused")));

    std::optional<SignedRelease> release;
    if (signedDocument) {
        release = signedRelease(signedVersionJson(releaseKey, QStringLiteral("1.2"), expected, 1, &error));
        QVERIFY(release);
    }
    OnlineTestSeams seams = onlineSeams(*server);
    DownloadHost host(seams);
    PackageDownload download(&host, seams, seams.packagePublicKeys, QStringLiteral("1.2"), release);
    QList<int> bar;
    connect(&download, &PackageDownload::progress, this, [&](qint64 read, qint64 total) {
        if (total > 0)
            bar.append(int(read * 100 / total));
    });
    QSignalSpy finished(&download, &PackageDownload::finished);
    download.start();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);
    QVERIFY(!download.isRunning());
    QCOMPARE(code(finished.first()), sameETag ? PackageDownload::Code::Unusable : PackageDownload::Code::Done);

    if (sameETag) {
        // Removed, so that nothing can take it for the package.
        QVERIFY(!QFileInfo::exists(tempZip()));
    } else {
        QFile file(tempZip());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray written = file.readAll();
        QCOMPARE(written.size(), expected.size());
        QVERIFY(written == expected);
    }

    const QStringList paths = server->requestedPaths();
    QCOMPARE(paths.count(packagePath), ranges.size());
    for (qsizetype i = 0, request = 0; i < paths.size(); ++i) {
        if (paths.at(i) != packagePath)
            continue;
        QCOMPARE(server->requestHeader(i, "Range"), ranges.at(request));
        QCOMPARE(server->requestHeader(i, "If-Range"), ifRanges.at(request));
        ++request;
    }
    QVERIFY(!bar.isEmpty());
    if (barGoesOn)
        QVERIFY2(std::is_sorted(bar.cbegin(), bar.cend()), "the bar went back");
    else
        QVERIFY(std::find(bar.cbegin(), bar.cend(), 0) != bar.cend());
}

// Started for one version, a download resumes that version's package, whatever the
// window learns meanwhile: the version is the download's own from its start.
void tst_PackageDownload::resumeKeepsItsVersion()
{
    const QByteArray body = testarchive::randomBytes(600 * 1024, 61);
    server->setRoute(packagePath, Route::resumable(body, "\"k\"", {200 * 1024}));
    OnlineTestSeams seams = onlineSeams(*server);
    DownloadHost host(seams);
    QString error;
    const std::optional<SignedRelease> release =
        signedRelease(signedVersionJson(releaseKey, QStringLiteral("1.2"), body, 7, &error));
    QVERIFY(release);
    PackageDownload download(&host, seams, seams.packagePublicKeys, QStringLiteral("1.2"), release);
    QSignalSpy finished(&download, &PackageDownload::finished);
    download.start();
    QCOMPARE(download.version(), QStringLiteral("1.2"));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);
    QCOMPARE(code(finished.first()), PackageDownload::Code::Done);
    QCOMPARE(server->requestedPaths(), (QStringList{packagePath, packagePath}));
    QCOMPARE(download.release()->serial, 7);
}

void tst_PackageDownload::cancelBeforeTheRequestIsSent()
{
    server->setRoute(packagePath, Route::reply(200, testarchive::randomBytes(1000, 3)));
    OnlineTestSeams seams = onlineSeams(*server);
    auto lookupMayEnd = std::make_shared<QSemaphore>();
    seams.proxyFor = [lookupMayEnd](const QUrl &) {
        lookupMayEnd->tryAcquire(1, 10000);
        return QNetworkProxy(QNetworkProxy::NoProxy);
    };
    DownloadHost host(seams);
    // The two downloads share what one leaves to the next, as the installation's do.
    const auto state = std::make_shared<PackageDownload::State>();
    PackageDownload download(&host, seams, seams.packagePublicKeys, QStringLiteral("1.2"), std::nullopt, state);
    QSignalSpy finished(&download, &PackageDownload::finished);
    download.start();
    QVERIFY(download.isRunning());
    download.cancel();
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(code(finished.first()), PackageDownload::Code::Cancelled);
    QVERIFY(!download.isRunning());

    // The next download, while the first one's wait still runs: one request, once the
    // lookup ends.
    PackageDownload again(&host, seams, seams.packagePublicKeys, QStringLiteral("1.2"), std::nullopt, state);
    QSignalSpy finishedAgain(&again, &PackageDownload::finished);
    again.start();
    lookupMayEnd->release();
    QTRY_COMPARE_WITH_TIMEOUT(finishedAgain.count(), 1, 10000);
    QCOMPARE(code(finishedAgain.last()), PackageDownload::Code::Done);
    QCOMPARE(finished.count(), 1);
    QTest::qWait(200);
    QCOMPARE(server->requestedPaths(), QStringList{packagePath});
}

void tst_PackageDownload::refusedHeads_data()
{
    QTest::addColumn<Route>("route");
    QTest::addColumn<QString>("why"); // what the log line must name

    const QByteArray body = testarchive::randomBytes(64 * 1024, 71);
    // The server writes the content type into the head as it is: the lines after it are
    // the crafted headers.
    const auto with = [](Route route, const QByteArray &headers) {
        route.contentType = "application/zip\r\n" + headers;
        return route;
    };
    QTest::newRow("chunked, then an empty Transfer-Encoding, beside a length")
        << with(Route::reply(200, body), "Transfer-Encoding: chunked\r\nTransfer-Encoding:")
        << QStringLiteral("Transfer-Encoding");
    QTest::newRow("chunked beside a length")
        << with(Route::chunked(body), "Content-Length: " + QByteArray::number(body.size()))
        << QStringLiteral("Content-Length");
    QTest::newRow("gzip content") << with(Route::reply(200, body), "Content-Encoding: gzip")
                                  << QStringLiteral("content coding");
    QTest::newRow("101") << Route::reply(101, body) << QStringLiteral("101");
}

// A head whose body cannot be read one way only ends the download as unusable, at once:
// nothing of it is written, and it is not asked for again as after a drop.
void tst_PackageDownload::refusedHeads()
{
    QFETCH(Route, route);
    QFETCH(QString, why);
    server->setRoute(packagePath, route);
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^download refused: .*%1").arg(QRegularExpression::escape(why))));
    OnlineTestSeams seams = onlineSeams(*server);
    DownloadHost host(seams);
    PackageDownload download(&host, seams, seams.packagePublicKeys, QStringLiteral("1.2"), std::nullopt);
    QSignalSpy finished(&download, &PackageDownload::finished);
    download.start();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);
    QCOMPARE(code(finished.first()), PackageDownload::Code::Unusable);
    QVERIFY(!download.isRunning());
    QVERIFY(!download.retryPending());
    QVERIFY(!QFileInfo::exists(tempZip()));
    // Longer than the retry pauses: a retry would have asked again by now.
    QTest::qWait(300);
    QCOMPARE(server->requestedPaths(), QStringList{packagePath});
}

QTEST_MAIN(tst_PackageDownload)
#include "tst_packagedownload.moc"
