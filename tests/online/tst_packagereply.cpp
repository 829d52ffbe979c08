// The package's own connection as a reply: the bodies it takes from a real TLS host, how
// each way of ending comes out, its bound while the window is busy, the proxy, and its
// abort.
#include "packagereply.h"
#include "threadedserver.h"
#include "onlinetest.h"

#include <QElapsedTimer>
#include <QNetworkProxy>
#include <QPointer>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <memory>

using Route = TestHttpsServer::Route;

namespace {

// An HTTP proxy that knows CONNECT only, as in front of an office network: it notes the
// line and then carries the bytes both ways.
class ConnectProxy : public QObject
{
public:
    // One newConnection signal can stand for several waiting clients, so they are taken until none
    // is left.
    ConnectProxy()
    {
        connect(&m_listener, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *client = m_listener.nextPendingConnection())
                serve(client);
        });
    }
    // No port is given, so the system picks a free one, and port() is only meaningful after this
    // succeeds.
    bool listen() { return m_listener.listen(QHostAddress::LocalHost); }
    quint16 port() const { return m_listener.serverPort(); }
    // The first line of each request, noted before it is checked, so a refused one is listed too.
    QByteArrayList requestLines;

private:
    // Works in two phases, told apart by the upstream socket's state: while it is unconnected, the
    // client's bytes are the CONNECT request; once connecting has begun, they are passed on
    // unread.
    void serve(QTcpSocket *client)
    {
        // A child of the client, so the deleteLater at the client's disconnect frees both sockets.
        auto *upstream = new QTcpSocket(client);
        connect(client, &QTcpSocket::readyRead, client, [this, client, upstream] {
            if (upstream->state() == QAbstractSocket::UnconnectedState) {
                // Half a line stays in the socket's buffer until the next readyRead.
                if (!client->canReadLine())
                    return;
                const QByteArray line = client->readLine().trimmed();
                requestLines.append(line);
                // The condition does the reading: header lines are dropped up to the empty one,
                // since they are meant for the proxy and not for the host.
                while (client->canReadLine() && client->readLine() != "\r\n") {
                }
                // A target such as "host:4433" splits into name and port. value() gives an empty
                // string where a part is missing, so a malformed line ends in the 405 and not in
                // an index out of range.
                const QList<QByteArray> parts = line.split(' ');
                const QList<QByteArray> target = parts.value(1).split(':');
                if (parts.value(0) != "CONNECT" || target.size() != 2) {
                    client->write("HTTP/1.1 405 Method Not Allowed\r\n\r\n");
                    client->disconnectFromHost();
                    return;
                }
                // The 200 waits for the upstream connection, because the client takes it as leave
                // to start TLS through the tunnel.
                connect(upstream, &QTcpSocket::connected, client,
                        [client] { client->write("HTTP/1.1 200 Connection established\r\n\r\n"); });
                connect(upstream, &QTcpSocket::readyRead, client, [client, upstream] { client->write(upstream->readAll()); });
                // disconnectFromHost sends what is still buffered before it closes, so the end of
                // a body is not cut off.
                connect(upstream, &QTcpSocket::disconnected, client, [client] { client->disconnectFromHost(); });
                upstream->connectToHost(QString::fromLatin1(target[0]), target[1].toUShort());
                return;
            }
            upstream->write(client->readAll());
        });
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
    }

    QTcpServer m_listener;
};

} // namespace

// Runs PackageReply against a TLS server that is built anew for each test and each table row. The
// server's own objects are reached through server->call, while the replies and the proxy live on
// the test's thread and need its event loop.
class tst_PackageReply : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void bodies_data();
    void bodies();
    void boundedWhileTheWindowIsBusy();
    void throughAProxy();
    void foreignCertificate();
    void abortEndsAtOnce();

private:
    QNetworkRequest request(const QString &path, int transferTimeoutMs = 10000) const;
    // Reads the reply as the download does, until it finishes.
    static QByteArray readToEnd(PackageReply *reply);

    // Made in init(), which also reads the CA and the address below from it; request() depends on
    // all of that having happened.
    std::unique_ptr<ThreadedServer> server;
    QSslCertificate ca;
    QString host;
};

void tst_PackageReply::init()
{
    server = std::make_unique<ThreadedServer>();
    QVERIFY(server->start());
    server->call([&] {
        ca = server->server->caCertificate();
        host = server->server->hostAndPort();
    });
}

void tst_PackageReply::cleanup()
{
    server.reset();
}

// setCaCertificates replaces the system's list, so the test server's CA is the only one accepted.
// foreignCertificate() relies on this.
QNetworkRequest tst_PackageReply::request(const QString &path, int transferTimeoutMs) const
{
    QNetworkRequest request(QUrl(QStringLiteral("https://%1%2").arg(host, path)));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates({ca});
    request.setSslConfiguration(tls);
    request.setTransferTimeout(transferTimeoutMs);
    return request;
}

// Errors come back as marker text in place of a body, so the caller's own comparison fails and
// shows that something went wrong.
QByteArray tst_PackageReply::readToEnd(PackageReply *reply)
{
    QByteArray body;
    // Taken where they lie, in steps that end inside a piece as well as at its end; what
    // is left when the reply finishes is read.
    connect(reply, &QNetworkReply::readyRead, reply, [reply, &body] {
        for (PackageReply::Piece next = reply->nextPiece(); !next.bytes().isEmpty(); next = reply->nextPiece()) {
            const QByteArrayView piece = next.bytes();
            // A piece of 1048576 bytes would be taken as three steps of 300007 and a last one of
            // 148555. The bytes are copied before skip moves past them.
            const qsizetype step = qMin<qsizetype>(piece.size(), 300007);
            body += piece.first(step);
            if (reply->skip(step) != step) {
                body += "(skip fell short)";
                return;
            }
        }
    });
    QSignalSpy finished(reply, &QNetworkReply::finished);
    // A reply that finished before the spy was set up will not signal again, and waiting for it
    // would use up the 30 seconds.
    if (!reply->isFinished() && !finished.wait(30000))
        return "(never finished)";
    body += reply->readAll();
    return body;
}

void tst_PackageReply::bodies_data()
{
    QTest::addColumn<Route>("route");
    QTest::addColumn<QByteArray>("body"); // what must arrive, all of it or the start of it
    QTest::addColumn<bool>("whole");
    QTest::addColumn<QNetworkReply::NetworkError>("error");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("transferTimeoutMs");

    // 3145745 bytes, a multiple of neither 7000 nor 1 MiB, so the last piece is a short one.
    const QByteArray body = randomBytes(3 * 1024 * 1024 + 17, 5);
    using E = QNetworkReply::NetworkError;
    QTest::newRow("with a length") << Route::reply(200, body) << body << true << E::NoError << 200 << 10000;
    QTest::newRow("chunked") << Route::chunked(body, 7000) << body << true << E::NoError << 200 << 10000;
    // Without a length only the close marks the end, so here it is a success, while in "dropped"
    // the same close is an error.
    QTest::newRow("until the connection ends") << Route::reply(200, body).withoutLength() << body << true << E::NoError
                                               << 200 << 10000;
    QTest::newRow("slow, in small pieces") << Route::slow(body.left(200000), 4096, 1) << body.left(200000) << true
                                           << E::NoError << 200 << 10000;
    QTest::newRow("empty") << Route::reply(200, QByteArray()) << QByteArray() << true << E::NoError << 200 << 10000;
    QTest::newRow("dropped") << Route::drop(body, 1024 * 1024) << body.left(1024 * 1024) << false
                             << E::RemoteHostClosedError << 200 << 10000;
    // The short timeout of 700 ms ends this one. It is reported with the same error as an abort,
    // and the status already read stays 200.
    QTest::newRow("stalled") << Route::stall(body, 300000) << body.left(300000) << false << E::OperationCanceledError
                             << 200 << 700;
    // An HTTP error does not discard the body: the host's text must still be readable in full.
    QTest::newRow("not found") << Route::reply(404, "no such package") << QByteArray("no such package") << true
                               << E::ContentNotFoundError << 404 << 10000;
    QTest::newRow("server error") << Route::reply(503, "later") << QByteArray("later") << true
                                  << E::ServiceUnavailableError << 503 << 10000;
    QTest::newRow("redirected over https") << Route::redirect("/download/moved.zip") << body << true << E::NoError
                                           << 200 << 10000;
    // The insecure target is refused, so no body arrives. The status attribute is then unset,
    // which toInt() turns into 0.
    QTest::newRow("redirected to plain http") << Route::redirect("http://127.0.0.1:1/download/moved.zip")
                                              << QByteArray() << true << E::InsecureRedirectError << 0 << 10000;
}

void tst_PackageReply::bodies()
{
    QFETCH(Route, route);
    QFETCH(QByteArray, body);
    QFETCH(bool, whole);
    QFETCH(int, transferTimeoutMs);
    server->setRoute(QStringLiteral("/download/package.zip"), route);
    // Only the https redirect row leads here; its expected body and status are those of this
    // second reply.
    server->setRoute(QStringLiteral("/download/moved.zip"), Route::reply(200, body));

    PackageReply reply(request(QStringLiteral("/download/package.zip"), transferTimeoutMs), QNetworkProxy::NoProxy);
    const QByteArray arrived = readToEnd(&reply);
    QTEST(reply.error(), "error");
    QTEST(reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), "status");
    if (whole) {
        // The sizes are compared first for a readable failure; the contents go through QVERIFY so
        // that megabytes are not printed.
        QCOMPARE(arrived.size(), body.size());
        QVERIFY(arrived == body);
    } else {
        // What arrived before the end is the body's start, never anything else.
        QVERIFY(arrived.size() <= body.size());
        QVERIFY(body.startsWith(arrived));
    }
}

// While the GUI thread is held, the connection stops at its bound; the host waits, and the
// body still arrives whole afterwards.
void tst_PackageReply::boundedWhileTheWindowIsBusy()
{
    // The body must be larger than the bound checked below, or the connection could take it all
    // without ever having to stop.
    const QByteArray body = randomBytes(48 * 1024 * 1024, 9);
    server->setRoute(QStringLiteral("/download/package.zip"), Route::reply(200, body));
    PackageReply reply(request(QStringLiteral("/download/package.zip")), QNetworkProxy::NoProxy);
    QSignalSpy headSeen(&reply, &QNetworkReply::metaDataChanged);
    QVERIFY(headSeen.wait(10000));
    // A plain sleep and not qWait, which would run the event loop and so let the reply be served.
    QThread::msleep(1500);
    // Delivers what was queued for this thread during the sleep, so that the checks below see the
    // present state.
    QCoreApplication::processEvents();
    QVERIFY(!reply.isFinished());
    QVERIFY2(reply.bytesAvailable() <= PackageReply::defaultBufferSize + 1024 * 1024,
             qPrintable(QString::number(reply.bytesAvailable())));
    // What has piled up is taken first, which makes room for the connection to go on; readToEnd
    // then collects the rest.
    QByteArray arrived = reply.readAll();
    arrived += readToEnd(&reply);
    QCOMPARE(reply.error(), QNetworkReply::NoError);
    QCOMPARE(arrived.size(), body.size());
    QVERIFY(arrived == body);
}

void tst_PackageReply::throughAProxy()
{
    const QByteArray body = randomBytes(1024 * 1024, 3);
    server->setRoute(QStringLiteral("/download/package.zip"), Route::reply(200, body));
    // Declared before the reply, so it outlives it. It works on this same thread, driven by the
    // event loop that readToEnd runs while waiting.
    ConnectProxy proxy;
    QVERIFY(proxy.listen());
    PackageReply reply(request(QStringLiteral("/download/package.zip")),
                       QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.port()));
    const QByteArray arrived = readToEnd(&reply);
    QCOMPARE(reply.error(), QNetworkReply::NoError);
    QVERIFY(arrived == body);
    // Exactly one CONNECT with the host's name and port: the whole transfer went through one
    // tunnel.
    QCOMPARE(proxy.requestLines, QByteArrayList{"CONNECT " + host.toLatin1() + " HTTP/1.1"});
}

// The host's certificate is checked: one from another CA ends the reply before a byte.
void tst_PackageReply::foreignCertificate()
{
    server->call([&] {
        server->server->start(true);
        // The address is read again after the restart, but ca is left as init() set it, so
        // request() still trusts the earlier CA only.
        host = server->server->hostAndPort();
    });
    server->setRoute(QStringLiteral("/download/package.zip"), Route::reply(200, "not to be read"));
    PackageReply reply(request(QStringLiteral("/download/package.zip")), QNetworkProxy::NoProxy);
    const QByteArray arrived = readToEnd(&reply);
    QCOMPARE(reply.error(), QNetworkReply::SslHandshakeFailedError);
    QVERIFY(arrived.isEmpty());
    // Not even the request may go out before the certificate has been accepted, so the server must
    // have seen no path.
    QVERIFY(server->requestedPaths().isEmpty());
}

// An abort finishes the reply before it returns, as the network manager's do, and the
// connection's thread ends with the reply, not a transfer timeout later.
void tst_PackageReply::abortEndsAtOnce()
{
    server->setRoute(QStringLiteral("/download/package.zip"), Route::slow(randomBytes(1024 * 1024, 4), 1024, 50));
    // On the heap so that its destruction can be timed. The 60 second timeout is far above the 2
    // second limit below, so a thread that waited for it would be noticed.
    auto *reply = new PackageReply(request(QStringLiteral("/download/package.zip"), 60000), QNetworkProxy::NoProxy);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QSignalSpy progress(reply, &QNetworkReply::downloadProgress);
    // Progress shows that the body is under way, so the abort meets a running transfer and not one
    // still connecting.
    QVERIFY(progress.wait(10000));
    reply->abort();
    // No event loop runs between the abort and this check, so finished must have been emitted from
    // inside abort() itself.
    QCOMPARE(finished.size(), 1);
    QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
    QElapsedTimer timer;
    timer.start();
    // The destructor is the part measured, as it has to end the connection's thread.
    delete reply;
    QVERIFY2(timer.elapsed() < 2000, qPrintable(QString::number(timer.elapsed())));
}

QTEST_MAIN(tst_PackageReply)
#include "tst_packagereply.moc"
