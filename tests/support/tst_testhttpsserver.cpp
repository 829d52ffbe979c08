/*
 * Runs a local HTTPS test server against a real QNetworkAccessManager and checks what the client
 * sees (status, headers, body bytes, error code) as well as what the server logged. A test sets a
 * route, sends a request through request() or get(), which add the server's CA to the trusted
 * ones, and lets waitFinished() spin the event loop until the reply ends. Bodies come from a
 * seeded generator, so a lost, repeated or shifted byte shows up in the comparison. Where a reply
 * may break off, a BodyCollector has to be attached before the event loop runs again. Server and
 * manager are built anew for each test function and data row, so routes and logs do not carry
 * over.
 */
#include "testcertificates.h"
#include "testhttpsserver.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QSslError>
#include <QTcpServer>
#include <QTest>

#include <memory>

using Route = TestHttpsServer::Route;

namespace {

// The bytes depend on the seed and the size alone, so a test can build the expected body once and
// compare slices of it with what arrived. Random content matters for the range tests: in a
// constant fill, a slice starting one byte off would look right.
QByteArray patternBody(qsizetype size, quint32 seed)
{
    // Rounded up to whole 32-bit words: 7 bytes need (7 + 3) / 4 = 2 words, and the copy below
    // leaves out the eighth byte. A size of 0 gives no words and an empty body.
    QList<quint32> words((size + 3) / 4);
    // A generator with a fixed seed repeats its sequence, so a failing row meets the same bytes in
    // the next run.
    QRandomGenerator(seed).fillRange(words.data(), words.size());
    // The constructor copies the bytes, so the word list may go out of scope on return.
    return QByteArray(reinterpret_cast<const char *>(words.constData()), size);
}

// Collects the body as it arrives; a reply that ends with an error keeps nothing
// readable afterwards, so the bytes must be taken on readyRead.
struct BodyCollector
{
    QByteArray data;
    // Counts readyRead signals, not writes by the server: several pieces can arrive under one
    // signal, so tests may only set a lower bound on it.
    int reads = 0;

    // The lambda keeps a pointer to this object, while the connection lives as long as the reply.
    // The collector must therefore stay where it was built and outlast the reply's last readyRead.
    // Once attached it empties the reply, so readAll() on the reply finds nothing more.
    explicit BodyCollector(QNetworkReply *reply)
    {
        QObject::connect(reply, &QNetworkReply::readyRead, reply, [this, reply] {
            data += reply->readAll();
            ++reads;
        });
    }
};

} // namespace

// QtTest calls the private slots in the order they are declared here; a slot ending in _data fills
// the table for the slot of the same name without the ending. A new test has to be declared among
// these slots, or the runner does not see it.
class TestTestHttpsServer : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void statusAndBody_data();
    void statusAndBody();
    void chunkedBody_data();
    void chunkedBody();
    void slowBodyArrivesInPieces();
    void stalledBodyEndsByTransferTimeout();
    void droppedConnection_data();
    void droppedConnection();
    void heldResponseWaitsForRelease();
    void rangeRequests_data();
    void rangeRequests();
    void codedAndOverlongRanges_data();
    void codedAndOverlongRanges();
    void cutsApplyToSuccessiveResponses_data();
    void cutsApplyToSuccessiveResponses();
    void rangeFaultsApplyInTurn();
    void redirectToPlainHttpIsRefused();
    void foreignCertificateFailsHandshake();
    void requestTargetsAreRecordedAsSent();
    void connectionsAreServedSideBySide();
    void onlyGetIsServed();
    void missingOpensslIsReported();

private:
    QNetworkRequest request(const QUrl &url) const;
    QNetworkReply *get(const QString &encodedPath);
    static bool waitFinished(QNetworkReply *reply, int timeoutMs = 20000);

    // Declared before the manager: members are destroyed in reverse order, so the client side goes
    // first even when cleanup() has not run.
    std::unique_ptr<TestHttpsServer> m_server;
    std::unique_ptr<QNetworkAccessManager> m_manager;
};

// QtTest runs this before each test function and again before each data row. If the server does
// not start, the failed check makes QtTest skip the test itself, so no test meets the manager that
// is still null then.
void TestTestHttpsServer::init()
{
    m_server = std::make_unique<TestHttpsServer>();
    QVERIFY2(m_server->start(), qPrintable(m_server->errorString()));
    m_manager = std::make_unique<QNetworkAccessManager>();
}

// The manager goes first and takes its replies with it. That also covers a test that left early at
// a failed check and never reached its deleteLater() calls.
void TestTestHttpsServer::cleanup()
{
    m_manager.reset();
    m_server.reset();
}

// Adds the test CA to a copy of the default TLS configuration, so the trust holds for this request
// alone and not for the whole process. The CA is read from the server on each call, so the server
// must have been started before.
QNetworkRequest TestTestHttpsServer::request(const QUrl &url) const
{
    QNetworkRequest request(url);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(QList<QSslCertificate>{ m_server->caCertificate() });
    request.setSslConfiguration(tls);
    return request;
}

// The path is passed on percent-encoded, as it should appear in the request line. A spy or
// collector can be attached to the returned reply as long as the caller has not spun the event
// loop in between.
QNetworkReply *TestTestHttpsServer::get(const QString &encodedPath)
{
    return m_manager->get(request(m_server->url(encodedPath)));
}

// Polls in steps of 5 ms; qWait() processes events, so every open transfer moves on, not just the
// one waited for. Returns true at once for a finished reply. On a timeout it returns false and
// leaves the reply running, so callers wrap it in QVERIFY.
bool TestTestHttpsServer::waitFinished(QNetworkReply *reply, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!reply->isFinished() && timer.elapsed() < timeoutMs)
        QTest::qWait(5);
    return reply->isFinished();
}

// The route column serves twice: it is what the server is given and also what the client must
// receive. Qt turns the statuses 404 and 500 into errors of their own, so those rows expect an
// error and a body together.
void TestTestHttpsServer::statusAndBody_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("registered");
    QTest::addColumn<Route>("route");
    QTest::addColumn<QNetworkReply::NetworkError>("error");
    QTest::addColumn<int>("status");

    const QByteArray document = R"({"duno6": {"version": "1.2"}})";
    QTest::newRow("document") << "127.0.0.1" << true
                              << Route::reply(200, document, "application/json")
                              << QNetworkReply::NoError << 200;
    // The same route under the other host name: the server's certificate has to be valid for both
    // the address and localhost.
    QTest::newRow("document by name localhost") << "localhost" << true
                                                << Route::reply(200, document, "application/json")
                                                << QNetworkReply::NoError << 200;
    QTest::newRow("empty body") << "127.0.0.1" << true << Route::reply(200, {})
                                << QNetworkReply::NoError << 200;
    QTest::newRow("404 with body") << "127.0.0.1" << true << Route::reply(404, "gone\n", "text/plain")
                                   << QNetworkReply::ContentNotFoundError << 404;
    QTest::newRow("500 with body") << "127.0.0.1" << true << Route::reply(500, "broken\n", "text/plain")
                                   << QNetworkReply::InternalServerError << 500;
    // This route is never set. It only states what the server must answer by itself for a path it
    // does not know: a 404 with an empty body.
    QTest::newRow("unknown path") << "127.0.0.1" << false << Route::reply(404, {})
                                  << QNetworkReply::ContentNotFoundError << 404;
    // 16777223 bytes: sixteen times the 1 MiB that may be queued at once according to the check
    // below, plus seven so that the size is no round number of blocks.
    QTest::newRow("16 MB package") << "127.0.0.1" << true
                                   << Route::reply(200, patternBody(16 * 1024 * 1024 + 7, 1))
                                   << QNetworkReply::NoError << 200;
}

void TestTestHttpsServer::statusAndBody()
{
    QFETCH(QString, host);
    QFETCH(bool, registered);
    QFETCH(Route, route);
    QFETCH(QNetworkReply::NetworkError, error);
    QFETCH(int, status);

    const QString path = QStringLiteral("/download/duno/DUNO_1.2.zip");
    if (registered)
        m_server->setRoute(path, route);
    // Only the host is replaced; scheme, port and path stay as the server gave them.
    QUrl url = m_server->url(path);
    url.setHost(host);
    QNetworkReply *reply = m_manager->get(request(url));
    QSignalSpy sslErrors(reply, &QNetworkReply::sslErrors);
    QVERIFY(waitFinished(reply));

    QCOMPARE(reply->error(), error);
    // No TLS complaint may come up at all. Nothing here ignores such errors, so the test CA and
    // the row's host name must both have been accepted.
    QCOMPARE(sslErrors.count(), 0);
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), status);
    QCOMPARE(reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(), qint64(route.body.size()));
    // An HTTP error status still delivers its body in full, so reading after the end is enough
    // here, unlike with a connection that breaks off.
    const QByteArray body = reply->readAll();
    // The sizes are compared first, so a short or overlong body fails with both numbers before the
    // plain yes or no on the contents.
    QCOMPARE(body.size(), route.body.size());
    QVERIFY(body == route.body);
    QCOMPARE(m_server->requestedPaths(), QStringList{ path });
    // Never the whole of a large body in one write.
    QVERIFY2(m_server->maxQueuedBytes() <= 1024 * 1024,
             qPrintable(QString::number(m_server->maxQueuedBytes())));
    reply->deleteLater();
}

void TestTestHttpsServer::chunkedBody_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("chunkSize");

    QTest::newRow("one chunk") << QByteArray(R"({"duno6": {"version": "2.0"}})") << 4096;
    // An empty chunked body consists of the closing zero-size chunk alone, and the client must
    // take that as a normal end.
    QTest::newRow("empty") << QByteArray() << 4096;
    // 5242883 bytes in chunks of 7001 make 748 full chunks and a last one of 6135, so neither the
    // chunks nor the end fall on round block limits.
    QTest::newRow("5 MB in odd chunks") << patternBody(5 * 1024 * 1024 + 3, 2) << 7001;
}

void TestTestHttpsServer::chunkedBody()
{
    QFETCH(QByteArray, body);
    QFETCH(int, chunkSize);

    m_server->setRoute(QStringLiteral("/download/duno/DUNO_2.0.zip"), Route::chunked(body, chunkSize));
    QNetworkReply *reply = get(QStringLiteral("/download/duno/DUNO_2.0.zip"));
    QVERIFY(waitFinished(reply));

    QCOMPARE(reply->error(), QNetworkReply::NoError);
    // A chunked response carries no length; the client learns of the end from the closing chunk. A
    // Content-Length next to it would contradict the transfer coding.
    QVERIFY(!reply->header(QNetworkRequest::ContentLengthHeader).isValid());
    QCOMPARE(reply->rawHeader("Transfer-Encoding"), QByteArray("chunked"));
    const QByteArray received = reply->readAll();
    QCOMPARE(received.size(), body.size());
    QVERIFY(received == body);
    reply->deleteLater();
}

void TestTestHttpsServer::slowBodyArrivesInPieces()
{
    const QByteArray body = patternBody(4000, 3);
    m_server->setRoute(QStringLiteral("/slow"), Route::slow(body, 1000, 100));
    // Started before the request, so connecting and the handshake can only add to the measured
    // time and the lower bound below stays valid.
    QElapsedTimer timer;
    timer.start();
    QNetworkReply *reply = get(QStringLiteral("/slow"));
    BodyCollector collector(reply);
    QVERIFY(waitFinished(reply));

    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QCOMPARE(reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(), qint64(body.size()));
    QVERIFY(collector.data == body);
    // Four pieces, three intervals of 100 ms between them.
    QVERIFY2(timer.elapsed() >= 280, qPrintable(QString::number(timer.elapsed())));
    // Four pieces need not mean four signals, since neighbours may be read together. Two are
    // enough to show that the body did not come in one go.
    QVERIFY2(collector.reads >= 2, qPrintable(QString::number(collector.reads)));
    reply->deleteLater();
}

// The head announces 10000 bytes, 3000 follow and then nothing more. The client has to give up by
// itself, and what it had received until then must be intact.
void TestTestHttpsServer::stalledBodyEndsByTransferTimeout()
{
    const QByteArray body = patternBody(10000, 4);
    m_server->setRoute(QStringLiteral("/stall"), Route::stall(body, 3000));
    QNetworkRequest stalled = request(m_server->url(QStringLiteral("/stall")));
    // The timeout counts time without any transfer, in milliseconds. It is what ends this test;
    // waitFinished() would otherwise wait for its full 20 seconds and fail.
    stalled.setTransferTimeout(300);
    QElapsedTimer timer;
    timer.start();
    QNetworkReply *reply = m_manager->get(stalled);
    BodyCollector collector(reply);
    QVERIFY(waitFinished(reply));

    // Qt reports a transfer timeout as an abort; TimeoutError is accepted in case a
    // later release names it so.
    QVERIFY2(reply->error() == QNetworkReply::OperationCanceledError
                     || reply->error() == QNetworkReply::TimeoutError,
             qPrintable(reply->errorString()));
    QVERIFY2(timer.elapsed() >= 300, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(), qint64(body.size()));
    QVERIFY(collector.data == body.left(3000));
    reply->deleteLater();
}

void TestTestHttpsServer::droppedConnection_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("sent");

    // The head arrives whole and no body byte follows, so the missing 2000 bytes are the only sign
    // that something went wrong.
    QTest::newRow("after the headers") << patternBody(2000, 5) << 0;
    QTest::newRow("mid body") << patternBody(20000, 6) << 5000;
    // 3 MiB are to arrive before the drop, more than the 1 MiB that may be queued at once, so the
    // bytes have to be sent in several writes and still reach the client before the connection
    // ends.
    QTest::newRow("mid 8 MB body") << patternBody(8 * 1024 * 1024, 7) << 3 * 1024 * 1024;
}

// The announced length is what makes the close an error: the client still expects bytes when the
// connection goes. The number received must be exact, because tests of resuming build on knowing
// where a response broke off.
void TestTestHttpsServer::droppedConnection()
{
    QFETCH(QByteArray, body);
    QFETCH(int, sent);

    m_server->setRoute(QStringLiteral("/drop"), Route::drop(body, sent));
    QNetworkReply *reply = get(QStringLiteral("/drop"));
    BodyCollector collector(reply);
    QVERIFY(waitFinished(reply));

    QCOMPARE(reply->error(), QNetworkReply::RemoteHostClosedError);
    QCOMPARE(reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(), qint64(body.size()));
    QCOMPARE(collector.data.size(), qsizetype(sent));
    QVERIFY(collector.data == body.left(sent));
    reply->deleteLater();
}

void TestTestHttpsServer::heldResponseWaitsForRelease()
{
    const QByteArray document = R"({"duno6": {"version": "3.1"}})";
    m_server->setRoute(QStringLiteral("/download/latest.json"),
                       Route::reply(200, document, "application/json").heldBack());
    m_server->setRoute(QStringLiteral("/download/duno/DUNO_.zip"), Route::reply(200, "zip"));
    QNetworkReply *held = get(QStringLiteral("/download/latest.json"));
    // The path is logged when the request arrives, not when it is answered. Waiting for it makes
    // sure the held request has reached the server before the second one is sent.
    QTRY_COMPARE(m_server->requestedPaths(), QStringList{ QStringLiteral("/download/latest.json") });

    // Other requests go through while the held one waits.
    QNetworkReply *other = get(QStringLiteral("/download/duno/DUNO_.zip"));
    QVERIFY(waitFinished(other));
    QCOMPARE(other->readAll(), QByteArray("zip"));
    // Gives a response that was let go by mistake the time to arrive; without the pause the next
    // check could pass too early.
    QTest::qWait(100);
    QVERIFY(!held->isFinished());

    m_server->releaseHeld();
    QVERIFY(waitFinished(held));
    QCOMPARE(held->error(), QNetworkReply::NoError);
    QCOMPARE(held->readAll(), document);
    held->deleteLater();
    other->deleteLater();
}

// By default Qt 6 follows redirects only where they are no less safe, so going from https to http
// ends in InsecureRedirectError. The status and Location of the refused 302 stay readable on the
// reply.
void TestTestHttpsServer::redirectToPlainHttpIsRefused()
{
    QTcpServer plain;
    // Port 0 lets the system pick a free one. A real listener is needed, because an attempt to
    // reach a closed port would leave no trace to check.
    QVERIFY(plain.listen(QHostAddress::LocalHost, 0));
    const QByteArray target = "http://127.0.0.1:" + QByteArray::number(plain.serverPort())
            + "/download/latest.json";
    m_server->setRoute(QStringLiteral("/download/latest.json"), Route::redirect(target));
    QNetworkReply *reply = get(QStringLiteral("/download/latest.json"));
    QVERIFY(waitFinished(reply));

    QCOMPARE(reply->error(), QNetworkReply::InsecureRedirectError);
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 302);
    QCOMPARE(reply->rawHeader("Location"), target);
    // Waits up to 200 ms for a connection and expects none: the client must refuse the target
    // before connecting, not after.
    QVERIFY(!plain.waitForNewConnection(200));
    reply->deleteLater();
}

void TestTestHttpsServer::foreignCertificateFailsHandshake()
{
    // init() has already started the server, so this is a restart, now with a certificate that the
    // CA trusted by request() did not issue.
    QVERIFY2(m_server->start(true), qPrintable(m_server->errorString()));
    m_server->setRoute(QStringLiteral("/download/latest.json"), Route::reply(200, "{}"));
    QNetworkReply *reply = get(QStringLiteral("/download/latest.json"));
    QSignalSpy sslErrors(reply, &QNetworkReply::sslErrors);
    QVERIFY(waitFinished(reply));

    QCOMPARE(reply->error(), QNetworkReply::SslHandshakeFailedError);
    // One signal carries the whole list of errors, so the count is 1 however many errors there
    // are.
    QCOMPARE(sslErrors.count(), 1);
    const auto errors = sslErrors.at(0).at(0).value<QList<QSslError>>();
    QVERIFY(!errors.isEmpty());
    for (const QSslError &error : errors) {
        // The names match; only the issuer is unknown.
        QVERIFY2(error.error() != QSslError::HostNameMismatch, qPrintable(error.errorString()));
    }
    // The handshake fails before any HTTP is spoken, so the server has no request to log.
    QVERIFY(m_server->requestedPaths().isEmpty());
    reply->deleteLater();

    // Back on the test CA's certificate the same client gets through.
    QVERIFY2(m_server->start(false), qPrintable(m_server->errorString()));
    // The route is not set again: it has to survive the restart. The URL is asked for anew inside
    // get(), which keeps it right for the restarted server.
    QNetworkReply *trusted = get(QStringLiteral("/download/latest.json"));
    QVERIFY(waitFinished(trusted));
    QCOMPARE(trusted->error(), QNetworkReply::NoError);
    QCOMPARE(trusted->readAll(), QByteArray("{}"));
    trusted->deleteLater();
}

// Decoded, the file name would read "DUNO_1/..?x y.zip": a new path segment, a query and a space.
// Any decoding on the way would change the logged path or miss the route, so the encoded text must
// come back character for character.
void TestTestHttpsServer::requestTargetsAreRecordedAsSent()
{
    const QString encoded = QStringLiteral("/download/duno/DUNO_1%2F..%3Fx%20y.zip");
    m_server->setRoute(encoded, Route::reply(200, "package"));
    QSignalSpy received(m_server.get(), &TestHttpsServer::requestReceived);
    QNetworkReply *first = get(encoded);
    // The first reply is waited for before the second request goes out, which fixes the order in
    // the log that is checked below.
    QVERIFY(waitFinished(first));
    QNetworkReply *second = get(QStringLiteral("/download/duno/DUNO_.zip"));
    QVERIFY(waitFinished(second));

    QCOMPARE(first->error(), QNetworkReply::NoError);
    QCOMPARE(first->readAll(), QByteArray("package"));
    // A path without a route is answered with 404 but is logged and signalled like any other.
    QCOMPARE(second->error(), QNetworkReply::ContentNotFoundError);
    const QStringList expected{ encoded, QStringLiteral("/download/duno/DUNO_.zip") };
    QCOMPARE(m_server->requestedPaths(), expected);
    QCOMPARE(received.count(), 2);
    QCOMPARE(received.at(0).at(0).toString(), expected.at(0));
    QCOMPARE(received.at(1).at(0).toString(), expected.at(1));
    first->deleteLater();
    second->deleteLater();
}

void TestTestHttpsServer::connectionsAreServedSideBySide()
{
    // Three responses streamed at once: each connection keeps its own place in its body.
    const QByteArray slowBody = patternBody(3000, 8);
    const QByteArray chunkedBody = patternBody(2 * 1024 * 1024, 9);
    const QByteArray completeBody = patternBody(2 * 1024 * 1024 + 1, 10);
    // Three pieces with two pauses of 50 ms, so this response stays open for about 100 ms while
    // the other two are being sent.
    m_server->setRoute(QStringLiteral("/slow"), Route::slow(slowBody, 1000, 50));
    m_server->setRoute(QStringLiteral("/chunked"), Route::chunked(chunkedBody, 5000));
    m_server->setRoute(QStringLiteral("/complete"), Route::reply(200, completeBody));

    QNetworkReply *slow = get(QStringLiteral("/slow"));
    QNetworkReply *chunked = get(QStringLiteral("/chunked"));
    QNetworkReply *complete = get(QStringLiteral("/complete"));
    // Waiting for one reply also drives the others, so the three run at once although they are
    // checked in turn.
    for (QNetworkReply *reply : { slow, chunked, complete }) {
        QVERIFY(waitFinished(reply));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
    }
    QVERIFY(slow->readAll() == slowBody);
    QVERIFY(chunked->readAll() == chunkedBody);
    QVERIFY(complete->readAll() == completeBody);
    QStringList paths = m_server->requestedPaths();
    // The three requests may arrive in any order, so the log is sorted before it is compared.
    paths.sort();
    QCOMPARE(paths, (QStringList{ "/chunked", "/complete", "/slow" }));
    for (QNetworkReply *reply : { slow, chunked, complete })
        reply->deleteLater();
}

// The path has a route, so the 405 can only be due to the method. The refused request is logged
// all the same.
void TestTestHttpsServer::onlyGetIsServed()
{
    m_server->setRoute(QStringLiteral("/download/latest.json"), Route::reply(200, "{}"));
    QNetworkReply *reply = m_manager->deleteResource(request(m_server->url(QStringLiteral("/download/latest.json"))));
    QVERIFY(waitFinished(reply));

    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 405);
    QCOMPARE(reply->error(), QNetworkReply::ContentOperationNotPermittedError);
    QCOMPARE(m_server->requestedPaths(), QStringList{ QStringLiteral("/download/latest.json") });
    reply->deleteLater();
}

void TestTestHttpsServer::missingOpensslIsReported()
{
    TestCertificates certificates;
    QString error;
    // The path leads to no program, so the word openssl looked for below has to come from the
    // error message itself, not from the name passed in.
    QVERIFY(!TestCertificates::generate(QStringLiteral("./no-such-tool"), &certificates, &error));
    QVERIFY2(error.contains(QLatin1String("openssl")), qPrintable(error));
    QVERIFY(certificates.caCertificatePem.isEmpty());
}

// The body has 1000 bytes, so its last offset is 999. An empty range or ifRange means that the
// header is not sent; an empty contentRange means that the response must not have one.
void TestTestHttpsServer::rangeRequests_data()
{
    QTest::addColumn<Route>("route");
    QTest::addColumn<QByteArray>("range");
    QTest::addColumn<QByteArray>("ifRange");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("sent"); // the body as it must arrive
    QTest::addColumn<QByteArray>("contentRange");

    const QByteArray body = patternBody(1000, 3);
    const Route resumable = Route::resumable(body, "\"v1\"");
    // Without an ETag the modification date is the only thing If-Range can be matched against.
    Route dated = resumable;
    dated.etag.clear();
    dated.lastModified = "Tue, 15 Dec 2026 10:00:00 GMT";
    Route ignoring = resumable;
    ignoring.ranges = false;
    Route refusing = resumable;
    refusing.refuseRanges = true;
    // A single listed fault stays in force for later range requests too, since the last entry goes
    // on. The lambda refers to the local route and is used only while this table is filled.
    const auto faulty = [&resumable](Route::RangeFault fault) {
        Route route = resumable;
        route.rangeFaults = {fault};
        return route;
    };

    QTest::newRow("no range") << resumable << QByteArray() << QByteArray() << 200 << body << QByteArray();
    QTest::newRow("from 400") << resumable << QByteArray("bytes=400-") << QByteArray() << 206 << body.mid(400)
                              << QByteArray("bytes 400-999/1000");
    QTest::newRow("matching ETag") << resumable << QByteArray("bytes=999-") << QByteArray("\"v1\"") << 206
                                   << body.mid(999) << QByteArray("bytes 999-999/1000");
    // If-Range asks for the part only while the file is unchanged. Here it has changed, so the
    // whole new body comes with 200, which keeps a client from joining parts of two versions.
    QTest::newRow("changed ETag") << resumable << QByteArray("bytes=400-") << QByteArray("\"v0\"") << 200 << body
                                  << QByteArray();
    QTest::newRow("matching date") << dated << QByteArray("bytes=10-") << dated.lastModified << 206 << body.mid(10)
                                   << QByteArray("bytes 10-999/1000");
    QTest::newRow("past the end") << resumable << QByteArray("bytes=1000-") << QByteArray() << 416 << QByteArray()
                                  << QByteArray("bytes */1000");
    QTest::newRow("ranges ignored") << ignoring << QByteArray("bytes=400-") << QByteArray() << 200 << body
                                    << QByteArray();
    QTest::newRow("ranges refused") << refusing << QByteArray("bytes=400-") << QByteArray() << 416 << QByteArray()
                                    << QByteArray("bytes */1000");

    // Closed ranges, as a fetch of single entries asks for them.
    QTest::newRow("closed 100-199") << resumable << QByteArray("bytes=100-199") << QByteArray() << 206
                                    << body.mid(100, 100) << QByteArray("bytes 100-199/1000");
    QTest::newRow("closed, one byte") << resumable << QByteArray("bytes=0-0") << QByteArray() << 206 << body.left(1)
                                      << QByteArray("bytes 0-0/1000");
    QTest::newRow("closed through the last byte") << resumable << QByteArray("bytes=900-999") << QByteArray("\"v1\"")
                                                  << 206 << body.mid(900) << QByteArray("bytes 900-999/1000");
    // A last offset beyond the end is cut back to 999, so 100 bytes come and Content-Range names
    // the range really sent.
    QTest::newRow("closed past the end: to the end") << resumable << QByteArray("bytes=900-1500") << QByteArray()
                                                     << 206 << body.mid(900) << QByteArray("bytes 900-999/1000");
    QTest::newRow("closed, starting past the end") << resumable << QByteArray("bytes=1000-1001") << QByteArray()
                                                   << 416 << QByteArray() << QByteArray("bytes */1000");
    QTest::newRow("closed, changed ETag") << resumable << QByteArray("bytes=100-199") << QByteArray("\"v0\"") << 200
                                          << body << QByteArray();
    // A range that runs backwards is invalid rather than out of reach, so it is ignored with a 200
    // and not refused with a 416.
    QTest::newRow("last before first: ignored") << resumable << QByteArray("bytes=200-100") << QByteArray() << 200
                                                << body << QByteArray();
    QTest::newRow("several ranges: ignored") << resumable << QByteArray("bytes=0-9,20-29") << QByteArray() << 200
                                             << body << QByteArray();
    QTest::newRow("closed, ranges ignored") << ignoring << QByteArray("bytes=100-199") << QByteArray() << 200 << body
                                            << QByteArray();
    QTest::newRow("closed, ranges refused") << refusing << QByteArray("bytes=100-199") << QByteArray() << 416
                                            << QByteArray() << QByteArray("bytes */1000");

    // Hosts that get ranges wrong.
    using Fault = Route::RangeFault;
    QTest::newRow("whole body for a range") << faulty(Fault::WholeBody) << QByteArray("bytes=100-199") << QByteArray()
                                            << 200 << body << QByteArray();
    QTest::newRow("whole body, no range asked") << faulty(Fault::WholeBody) << QByteArray() << QByteArray() << 200
                                                << body << QByteArray();
    // The part is one byte further on and Content-Range admits it: 101-200 instead of 100-199. A
    // client notices if it compares that header with what it asked for.
    QTest::newRow("other bytes") << faulty(Fault::OtherBytes) << QByteArray("bytes=100-199") << QByteArray() << 206
                                 << body.mid(101, 100) << QByteArray("bytes 101-200/1000");
    // There is no byte 1000 to move on to, so at the end the part moves back by one instead, to
    // 899-998, and keeps its length of 100.
    QTest::newRow("other bytes at the end") << faulty(Fault::OtherBytes) << QByteArray("bytes=900-999")
                                            << QByteArray() << 206 << body.mid(899, 100)
                                            << QByteArray("bytes 899-998/1000");
    QTest::newRow("open-ended for a closed range") << faulty(Fault::OpenEnded) << QByteArray("bytes=100-199")
                                                   << QByteArray() << 206 << body.mid(100)
                                                   << QByteArray("bytes 100-999/1000");
    // The header claims 100-199 while the bytes are those of 101-200. Status, length and
    // Content-Range are all as asked, so only a check of the contents finds it.
    QTest::newRow("shifted bytes") << faulty(Fault::ShiftedBytes) << QByteArray("bytes=100-199") << QByteArray()
                                   << 206 << body.mid(101, 100) << QByteArray("bytes 100-199/1000");
    // Bytes 901 to 999 are only 99, so a zero byte fills the part up to the 100 that the head
    // announces.
    QTest::newRow("shifted bytes at the end") << faulty(Fault::ShiftedBytes) << QByteArray("bytes=900-999")
                                              << QByteArray() << 206 << body.mid(901) + '\0'
                                              << QByteArray("bytes 900-999/1000");
    // With both set, the refusal wins: the fault would otherwise answer with 206.
    Route refusingFaulty = faulty(Fault::OtherBytes);
    refusingFaulty.refuseRanges = true;
    QTest::newRow("refusal before a fault") << refusingFaulty << QByteArray("bytes=100-199") << QByteArray() << 416
                                            << QByteArray() << QByteArray("bytes */1000");
    QTest::newRow("fault past the end: refused") << faulty(Fault::OtherBytes) << QByteArray("bytes=1000-1001")
                                                 << QByteArray() << 416 << QByteArray() << QByteArray("bytes */1000");
}

void TestTestHttpsServer::rangeRequests()
{
    QFETCH(Route, route);
    QFETCH(QByteArray, range);
    QFETCH(QByteArray, ifRange);
    QFETCH(int, status);
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, contentRange);
    m_server->setRoute(QStringLiteral("/p"), route);

    QNetworkRequest req = request(m_server->url(QStringLiteral("/p")));
    if (!range.isEmpty())
        req.setRawHeader("Range", range);
    if (!ifRange.isEmpty())
        req.setRawHeader("If-Range", ifRange);
    QNetworkReply *reply = m_manager->get(req);
    BodyCollector body(reply);
    QVERIFY(waitFinished(reply));
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), status);
    QCOMPARE(body.data, sent);
    QCOMPARE(reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(), qint64(sent.size()));
    QCOMPARE(reply->rawHeader("Content-Range"), contentRange);
    // A header that is absent reads as an empty array, so these comparisons also prove that
    // nothing is sent where the route has no ranges, ETag or date.
    QCOMPARE(reply->rawHeader("Accept-Ranges"), route.ranges ? QByteArray("bytes") : QByteArray());
    QCOMPARE(reply->rawHeader("ETag"), route.etag);
    QCOMPARE(reply->rawHeader("Last-Modified"), route.lastModified);
    // The name is written in lower case here and as "Range" below: the lookup must not depend on
    // case. Index 0 is the first request logged.
    QCOMPARE(m_server->requestHeader(0, "range"), range);
    QCOMPARE(m_server->requestHeader(0, "If-Range"), ifRange);
    // The log keeps one entry for each request, an empty one where the header was missing, so its
    // entries stay in step with the requests.
    QCOMPARE(m_server->requestHeaders("Range"), QByteArrayList{range});
    reply->deleteLater();
}

void TestTestHttpsServer::codedAndOverlongRanges_data()
{
    QTest::addColumn<Route>("route");
    QTest::addColumn<QByteArray>("range");
    QTest::addColumn<QByteArray>("sent"); // the body's bytes as they come, not decoded
    QTest::addColumn<QByteArray>("coding");
    QTest::addColumn<bool>("sized"); // a Content-Length of the bytes sent

    const QByteArray body = patternBody(1000, 3);
    const auto faulty = [&body](Route::RangeFault fault) {
        Route route = Route::resumable(body, "\"v1\"");
        route.rangeFaults = {fault};
        return route;
    };
    // qCompress() puts four bytes with the original length in front of the zlib stream. Without
    // them it is what HTTP calls "deflate". The length announced is that of the compressed bytes,
    // not of the 100 asked for.
    QTest::newRow("deflated") << faulty(Route::RangeFault::Deflated) << QByteArray("bytes=100-199")
                              << qCompress(body.mid(100, 100)).mid(4) << QByteArray("deflate") << true;
    // 164 bytes are the 100 asked for and 64 more. No Content-Length is sent, so a client notices
    // only by counting what arrives.
    QTest::newRow("overlong") << faulty(Route::RangeFault::Overlong) << QByteArray("bytes=100-199")
                              << body.mid(100, 164) << QByteArray() << false;
    // The range already ends at the last byte, so there is nothing to add and exactly 100 bytes
    // come. The head still lacks a Content-Length.
    QTest::newRow("overlong at the end: no more to send") << faulty(Route::RangeFault::Overlong)
                                                          << QByteArray("bytes=900-999") << body.mid(900)
                                                          << QByteArray() << false;
}

// Heads a client must refuse: the bytes are not the range as asked, whatever Content-Range says.
void TestTestHttpsServer::codedAndOverlongRanges()
{
    QFETCH(Route, route);
    QFETCH(QByteArray, range);
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, coding);
    QFETCH(bool, sized);
    m_server->setRoute(QStringLiteral("/p"), route);

    QNetworkRequest req = request(m_server->url(QStringLiteral("/p")));
    req.setRawHeader("Range", range);
    req.setRawHeader("Accept-Encoding", "identity"); // so that the manager decodes nothing
    QNetworkReply *reply = m_manager->get(req);
    BodyCollector body(reply);
    QVERIFY(waitFinished(reply));
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 206);
    // mid(6) takes "bytes=" off, so "bytes=100-199" becomes "bytes 100-199/1000". The header
    // repeats the request even where the bytes do not fit it.
    QCOMPARE(reply->rawHeader("Content-Range"), QByteArray("bytes ") + range.mid(6) + "/1000");
    QCOMPARE(reply->rawHeader("Content-Encoding"), coding);
    QCOMPARE(reply->header(QNetworkRequest::ContentLengthHeader).isValid(), sized);
    if (sized)
        QCOMPARE(reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(), qint64(sent.size()));
    QCOMPARE(body.data, sent);
    reply->deleteLater();
}

// A cut is an offset in the whole body, not in one response, and each response takes the next cut
// from the list. The errors and ranges columns follow from that, with one entry for each request.
void TestTestHttpsServer::cutsApplyToSuccessiveResponses_data()
{
    QTest::addColumn<qsizetype>("first"); // the first byte asked for
    QTest::addColumn<qsizetype>("last");  // the last one; -1: open ranges
    QTest::addColumn<QList<qsizetype>>("cuts");
    QTest::addColumn<QList<QNetworkReply::NetworkError>>("errors");
    QTest::addColumn<QByteArrayList>("ranges"); // the Range header of each request, as the server logged it

    const auto k = [](qsizetype kib) { return kib * 1024; };
    const auto closed = [](qsizetype first, qsizetype last) {
        return "bytes=" + QByteArray::number(qint64(first)) + '-' + QByteArray::number(qint64(last));
    };
    const auto closedError = QNetworkReply::RemoteHostClosedError;
    // Three requests for 300 KiB: bytes up to 100 KiB, then up to 250 KiB, then the last 50 KiB.
    // The first asks for everything, so its logged Range is empty.
    QTest::newRow("open ranges") << qsizetype(0) << qsizetype(-1) << QList<qsizetype>{k(100), k(250)}
                                 << QList<QNetworkReply::NetworkError>{closedError, closedError, QNetworkReply::NoError}
                                 << QByteArrayList{{}, "bytes=" + QByteArray::number(k(100)) + '-',
                                                   "bytes=" + QByteArray::number(k(250)) + '-'};
    // From 20 KiB, the cut at 100 KiB lets 80 KiB through, the one at 150 KiB another 50, and the
    // last request gets the remaining 50. The end offset counts as part of the range, hence the -
    // 1.
    QTest::newRow("closed ranges") << k(20) << k(200) - 1 << QList<qsizetype>{k(100), k(150)}
                                   << QList<QNetworkReply::NetworkError>{closedError, closedError,
                                                                         QNetworkReply::NoError}
                                   << QByteArrayList{closed(k(20), k(200) - 1), closed(k(100), k(200) - 1),
                                                     closed(k(150), k(200) - 1)};
    // Cuts outside a response's bytes do not touch it.
    QTest::newRow("closed, cuts outside") << k(20) << k(200) - 1 << QList<qsizetype>{k(250), 0, k(150)}
                                          << QList<QNetworkReply::NetworkError>{QNetworkReply::NoError}
                                          << QByteArrayList{closed(k(20), k(200) - 1)};
    // The 0 leaves the first response whole. The cut at 30 KiB lies inside the range, so it would
    // show if it were applied one response too early.
    QTest::newRow("closed, no cut first") << k(20) << k(200) - 1 << QList<qsizetype>{0, k(30)}
                                          << QList<QNetworkReply::NetworkError>{QNetworkReply::NoError}
                                          << QByteArrayList{closed(k(20), k(200) - 1)};
}

void TestTestHttpsServer::cutsApplyToSuccessiveResponses()
{
    QFETCH(qsizetype, first);
    QFETCH(qsizetype, last);
    QFETCH(QList<qsizetype>, cuts);
    QFETCH(QList<QNetworkReply::NetworkError>, errors);
    QFETCH(QByteArrayList, ranges);

    const QByteArray body = patternBody(300 * 1024, 5);
    m_server->setRoute(QStringLiteral("/p"), Route::resumable(body, "\"e\"", cuts));
    // Both offsets are included, so the length is last - first + 1.
    const QByteArray wanted = last < 0 ? body.mid(first) : body.mid(first, last - first + 1);
    QByteArray received;
    QList<QNetworkReply::NetworkError> seen;
    // Asks again for the rest while responses are cut, a few more times than the row expects.
    while (seen.size() < errors.size() + 2 && (seen.isEmpty() || seen.last() != QNetworkReply::NoError)) {
        QNetworkRequest req = request(m_server->url(QStringLiteral("/p")));
        // Resumes right behind what has arrived. In the closed row 20480 + 81920 = 102400, which
        // is the cut at 100 KiB. One byte too few or too many from the server would change the
        // next Range header and fail the comparison at the end.
        const qsizetype from = first + received.size();
        if (last >= 0)
            req.setRawHeader("Range", "bytes=" + QByteArray::number(from) + '-' + QByteArray::number(last));
        else if (from > 0)
            req.setRawHeader("Range", "bytes=" + QByteArray::number(from) + '-');
        QNetworkReply *reply = m_manager->get(req);
        BodyCollector collector(reply);
        QVERIFY(waitFinished(reply));
        // Bytes of a response that was cut count as well; the next request builds on them.
        received += collector.data;
        seen.append(reply->error());
        reply->deleteLater();
    }
    QCOMPARE(seen, errors);
    QCOMPARE(received.size(), wanted.size());
    QVERIFY(received == wanted);
    QCOMPARE(m_server->requestHeaders("Range"), ranges);
}

// A fault listed for a later response leaves the earlier ones as asked, and the last one
// listed goes on.
void TestTestHttpsServer::rangeFaultsApplyInTurn()
{
    const QByteArray body = patternBody(1000, 11);
    Route route = Route::resumable(body, "\"f\"");
    // Two entries for three requests: the first is answered correctly, the second gets the fault,
    // and the third shows that the last entry stays in force.
    route.rangeFaults = {Route::RangeFault::None, Route::RangeFault::OtherBytes};
    m_server->setRoute(QStringLiteral("/p"), route);
    QByteArrayList contentRanges;
    QByteArrayList bodies;
    for (int i = 0; i < 3; ++i) {
        QNetworkRequest req = request(m_server->url(QStringLiteral("/p")));
        req.setRawHeader("Range", "bytes=10-19");
        QNetworkReply *reply = m_manager->get(req);
        BodyCollector collector(reply);
        QVERIFY(waitFinished(reply));
        // Qt does not compare Content-Range with the request, so a wrong part still ends without
        // an error. Finding it is up to the code that uses the reply.
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        contentRanges.append(reply->rawHeader("Content-Range"));
        bodies.append(collector.data);
        reply->deleteLater();
    }
    QCOMPARE(contentRanges, (QByteArrayList{"bytes 10-19/1000", "bytes 11-20/1000", "bytes 11-20/1000"}));
    QCOMPARE(bodies, (QByteArrayList{body.mid(10, 10), body.mid(11, 10), body.mid(11, 10)}));
}

// Runs the tests on a QCoreApplication, so no display is needed. The include below brings in the
// moc output, which has to be compiled here because the Q_OBJECT class is defined in a source file
// and not in a header.
QTEST_GUILESS_MAIN(TestTestHttpsServer)
#include "tst_testhttpsserver.moc"
