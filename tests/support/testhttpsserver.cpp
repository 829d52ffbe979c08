#include "testhttpsserver.h"

#include "testcertificates.h"

#include <QHostAddress>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTimer>

#include <functional>
#include <limits>
#include <utility>

namespace {

// Response data is handed to the socket in pieces of this size while less than
// highWater bytes wait in its buffers, so a large body is never queued whole.
constexpr qsizetype piece = 64 * 1024;
// Checked before a piece is added, so the queue can pass this mark by that piece.
constexpr qint64 highWater = 256 * 1024;
// A header that has not ended by this size ends the connection, which keeps the request buffer
// from growing without limit.
constexpr qsizetype maxRequestHeader = 64 * 1024;

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// Hands over the bare descriptor before QTcpServer makes a plain socket of it, since a QSslSocket
// is wanted. Nothing is ever added to the pending connections.
class Listener : public QTcpServer
{
public:
    explicit Listener(std::function<void(qintptr)> accept, QObject *parent)
        : QTcpServer(parent), m_accept(std::move(accept))
    {
    }

protected:
    void incomingConnection(qintptr socketDescriptor) override { m_accept(socketDescriptor); }

private:
    std::function<void(qintptr)> m_accept;
};

} // namespace

TestHttpsServer::Route TestHttpsServer::Route::reply(int status, const QByteArray &body,
                                                     const QByteArray &contentType)
{
    Route route;
    route.status = status;
    route.body = body;
    route.contentType = contentType;
    return route;
}

// respond replaces a chunkSize of zero or less by 16 KiB.
TestHttpsServer::Route TestHttpsServer::Route::chunked(const QByteArray &body, qsizetype chunkSize)
{
    Route route;
    route.kind = Kind::Chunked;
    route.body = body;
    route.pieceSize = chunkSize;
    return route;
}

// 100 bytes at 30 per tick go out as 30, 30, 30 and 10. tick and respond raise values below 1 to
// one byte and one millisecond.
TestHttpsServer::Route TestHttpsServer::Route::slow(const QByteArray &body, qsizetype bytesPerTick,
                                                    int intervalMs)
{
    Route route;
    route.kind = Kind::Slow;
    route.body = body;
    route.pieceSize = bytesPerTick;
    route.intervalMs = intervalMs;
    return route;
}

// Content-Length still announces the whole body, so the client goes on waiting for the rest.
TestHttpsServer::Route TestHttpsServer::Route::stall(const QByteArray &body, qsizetype bytesBeforeStall)
{
    Route route;
    route.kind = Kind::Stall;
    route.body = body;
    route.cutAfter = bytesBeforeStall;
    return route;
}

// Announces the whole body like stall, but then cuts the connection.
TestHttpsServer::Route TestHttpsServer::Route::drop(const QByteArray &body, qsizetype bytesBeforeDrop)
{
    Route route;
    route.kind = Kind::Drop;
    route.body = body;
    route.cutAfter = bytesBeforeDrop;
    return route;
}

TestHttpsServer::Route TestHttpsServer::Route::redirect(const QByteArray &location, int status)
{
    Route route;
    route.kind = Kind::Redirect;
    route.status = status;
    route.location = location;
    return route;
}

TestHttpsServer::Route TestHttpsServer::Route::endless(const QByteArray &body)
{
    Route route;
    route.kind = Kind::Endless;
    // pump takes the offset modulo the body's size, which must not be zero.
    route.body = body.isEmpty() ? QByteArray(1, '\0') : body;
    return route;
}

// Cuts are offsets in the whole body, one for each response in turn. With 1,000 bytes and cuts 400
// and 700, the first response ends after byte 399, a second one asked from 400 ends after 699, and
// a third runs to the end.
TestHttpsServer::Route TestHttpsServer::Route::resumable(const QByteArray &body, const QByteArray &etag,
                                                         const QList<qsizetype> &cuts)
{
    Route route;
    route.body = body;
    route.etag = etag;
    route.ranges = true;
    route.cuts = cuts;
    return route;
}

// Changes a copy, so it can be chained onto the factories. Without a length only the closing of
// the connection tells the client that the body is over.
TestHttpsServer::Route TestHttpsServer::Route::withoutLength() const
{
    Route route = *this;
    route.noLength = true;
    return route;
}

// The request is read and recorded at once, but answered only after releaseHeld.
TestHttpsServer::Route TestHttpsServer::Route::heldBack() const
{
    Route route = *this;
    route.held = true;
    return route;
}

// One accepted socket: reads a single request, streams one response, then closes
// (or, for Stall, stays silent until the client goes away).
class TestHttpsServer::Connection : public QObject
{
public:
    Connection(TestHttpsServer *server, QSslSocket *socket)
        : QObject(server), m_server(server), m_socket(socket)
    {
        // Deleting the connection now deletes the socket too.
        socket->setParent(this);
        connect(socket, &QSslSocket::readyRead, this, &Connection::readRequest);
        // Queued: these signals come from inside the socket's TLS write path, where
        // closing or aborting the socket would pull its state away underneath it.
        connect(socket, &QSslSocket::bytesWritten, this, &Connection::pump, Qt::QueuedConnection);
        // queued also counts encrypted bytes, so pump has to hear when these drain; otherwise it
        // could wait for an empty queue without being called again.
        connect(socket, &QSslSocket::encryptedBytesWritten, this, &Connection::pump,
                Qt::QueuedConnection);
        connect(socket, &QSslSocket::disconnected, this, &Connection::shutDown);
        // Failed handshakes (the foreign-certificate case) and resets end here, once the
        // socket has left its own error handling.
        connect(socket, &QSslSocket::errorOccurred, this, &Connection::shutDown, Qt::QueuedConnection);
    }

    // Does nothing unless an answer is held, so releaseHeld can call it on every connection. The
    // flag goes first because pump sends nothing while it is set.
    void release()
    {
        if (!m_waiting)
            return;
        m_waiting = false;
        respond(m_route);
    }

    void shutDown()
    {
        // Comes first because abort can emit disconnected, which would lead back here. The object
        // is only marked for deletion, since this may run inside one of its own slots.
        m_socket->disconnect(this);
        if (m_timer)
            m_timer->stop();
        m_socket->abort();
        deleteLater();
    }

private:
    using Kind = Route::Kind;

    qint64 queued() const { return m_socket->bytesToWrite() + m_socket->encryptedBytesToWrite(); }

    void write(const char *data, qsizetype size)
    {
        m_socket->write(data, size);
        // Records the peak after each write, which lets a test check that a large body was not
        // queued whole.
        m_server->noteQueued(queued());
    }
    void write(const QByteArray &data) { write(data.constData(), data.size()); }

    // A header may arrive in several parts; they are collected until the blank line that ends it.
    void readRequest()
    {
        const QByteArray data = m_socket->readAll();
        if (m_responding)
            return; // one request per connection; anything after it is ignored
        m_request += data;
        const qsizetype headerEnd = m_request.indexOf("\r\n\r\n");
        if (headerEnd < 0) {
            if (m_request.size() > maxRequestHeader)
                shutDown();
            return;
        }
        m_responding = true;
        const QList<QByteArray> requestLine = m_request.left(m_request.indexOf("\r\n")).split(' ');
        // Needs method, target and version. A malformed line is answered without being recorded,
        // while requests that get 404 or 405 are recorded first.
        if (requestLine.size() != 3 || !requestLine.at(2).startsWith("HTTP/1.")) {
            respond(Route::reply(400, {}));
            return;
        }
        const QString target = QString::fromLatin1(requestLine.at(1));
        QHash<QByteArray, QByteArray> headers;
        const QList<QByteArray> lines = m_request.left(headerEnd).split('\n');
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines.at(i).indexOf(':');
            if (colon > 0)
                headers.insert(lines.at(i).left(colon).trimmed().toLower(), lines.at(i).mid(colon + 1).trimmed());
        }
        m_requestHeaders = headers;
        // Both lists grow together, so one index means the same request in each.
        m_server->m_requestedPaths.append(target);
        m_server->m_requestHeaders.append(headers);
        // A slot may run anything. If it deleted the server, this object is gone and self is null;
        // if it only closed it, the object still exists but its socket is no longer connected.
        const QPointer<Connection> self(this);
        emit m_server->requestReceived(target);
        if (!self || m_socket->state() != QAbstractSocket::ConnectedState)
            return; // a slot closed the server
        if (requestLine.at(0) != "GET") {
            respond(Route::reply(405, {}));
            return;
        }
        // Looked up after the signal, so a slot can still set the route for this very request.
        m_route = m_server->m_routes.value(target, Route::reply(404, {}));
        // The first response on a path gets index 0. A held one is counted now, not when it is
        // released.
        m_responseIndex = m_server->m_responsesStarted[target]++;
        if (m_route.held)
            m_waiting = true;
        else
            respond(m_route);
    }

    // The bytes a "Range: bytes=N-" or "bytes=A-B" request asks for, last as asked (it may
    // lie past the end); first is -1 when the whole body is to be sent: no such header (or
    // one of another form, several ranges among them), no ranges on the route, or an
    // If-Range that no longer matches.
    struct Asked
    {
        qsizetype first = -1;
        qsizetype last = -1;
    };
    // "bytes=100-" gives 100 and the largest number, "bytes=0-99" gives 0 and 99. "bytes=-5" has
    // its dash at 0, and in "bytes=0-1,5-6" the part after the dash is no number, so both get the
    // whole body.
    Asked requestedRange() const
    {
        const QByteArray range = m_requestHeaders.value("range");
        if (!m_route.ranges || !range.startsWith("bytes="))
            return {};
        // May hold either the ETag or the date; both are compared as exact text.
        const QByteArray ifRange = m_requestHeaders.value("if-range");
        if (!ifRange.isEmpty() && ifRange != m_route.etag && ifRange != m_route.lastModified)
            return {};
        const QByteArray bounds = range.mid(6);
        const qsizetype dash = bounds.indexOf('-');
        if (dash <= 0)
            return {};
        bool ok = false;
        const qsizetype first = bounds.left(dash).toLongLong(&ok);
        if (!ok || first < 0)
            return {};
        if (dash == bounds.size() - 1)
            return {first, std::numeric_limits<qsizetype>::max()};
        const qsizetype last = bounds.mid(dash + 1).toLongLong(&ok);
        // A last before the first makes the header invalid, and an invalid one is ignored.
        if (!ok || last < first)
            return {};
        return {first, last};
    }

    // The last fault in the list repeats for all later responses. The index counts every response
    // on the path, so a first one without a range uses up the first fault.
    Route::RangeFault rangeFault() const
    {
        const QList<Route::RangeFault> &faults = m_route.rangeFaults;
        if (faults.isEmpty())
            return Route::RangeFault::None;
        return faults.value(m_responseIndex, faults.last());
    }

    void respond(const Route &route)
    {
        // A copy: what is changed below affects this response and not the server's route.
        m_route = route;
        if (m_route.kind == Kind::Redirect)
            m_route.body.clear();
        // A step of zero would keep pump in its loop for ever.
        if (m_route.kind == Kind::Chunked && m_route.pieceSize <= 0)
            m_route.pieceSize = 16 * 1024;

        const qsizetype size = m_route.body.size();
        // m_offset and m_end bound what is really sent, while length is what is announced. Stall
        // and Drop depend on the two differing.
        m_offset = 0;
        m_end = size;
        if (m_route.kind == Kind::Stall || m_route.kind == Kind::Drop)
            m_end = qBound<qsizetype>(0, m_route.cutAfter, size);
        QByteArray extraHeaders;
        if (!m_route.etag.isEmpty())
            extraHeaders += "ETag: " + m_route.etag + "\r\n";
        if (!m_route.lastModified.isEmpty())
            extraHeaders += "Last-Modified: " + m_route.lastModified + "\r\n";
        if (m_route.ranges)
            extraHeaders += "Accept-Ranges: bytes\r\n";
        qsizetype length = size; // what Content-Length announces
        const Asked asked = requestedRange();
        // An empty body has no byte 0, so even "bytes=0-" gets 416 there. refuseRanges goes by the
        // bare header, however it is written.
        if ((m_route.refuseRanges && m_requestHeaders.contains("range")) || asked.first >= size) {
            m_route.status = 416;
            extraHeaders += "Content-Range: bytes */" + QByteArray::number(size) + "\r\n";
            length = m_end = 0;
        } else if (asked.first >= 0 && rangeFault() != Route::RangeFault::WholeBody) {
            qsizetype first = asked.first;
            qsizetype last = qMin(asked.last, size - 1);
            switch (rangeFault()) {
            // Moves the range by one byte at the same length, and Content-Range names the moved
            // one. Of 10 bytes, 2-5 becomes 3-6 and 2-9 becomes 1-8; 0-9 has no room and stays.
            case Route::RangeFault::OtherBytes:
                if (last + 1 < size) {
                    ++first;
                    ++last;
                } else if (first > 0) {
                    --first;
                    --last;
                }
                break;
            case Route::RangeFault::OpenEnded:
                last = size - 1;
                break;
            // From "ABCD", bytes 1-2 come as "CD" instead of "BC", under a Content-Range that
            // looks right.
            case Route::RangeFault::ShiftedBytes:
                // This connection's copy: offsets stay, what lies at them moves.
                m_route.body = m_route.body.mid(1) + '\0';
                break;
            // These leave the range as it is; some take effect further down.
            case Route::RangeFault::None:
            case Route::RangeFault::WholeBody:
            case Route::RangeFault::Deflated:
            case Route::RangeFault::Overlong:
            case Route::RangeFault::ChunksCutBeforeTheEnd:
            case Route::RangeFault::SilentAfterTheRange:
                break;
            }
            m_route.status = 206;
            extraHeaders += "Content-Range: bytes " + QByteArray::number(first) + '-'
                    + QByteArray::number(last) + '/' + QByteArray::number(size) + "\r\n";
            m_offset = first;
            // Of 1,000 bytes, "bytes=100-199" sets offset 100, end 200 and length 100. qMin keeps
            // an earlier stall or drop point; one before the range leaves nothing to send but the
            // header.
            m_end = qMin(m_end, last + 1);
            length = last - first + 1;
            if (rangeFault() == Route::RangeFault::Deflated) {
                // qCompress's four bytes of length, then the zlib stream HTTP calls "deflate".
                m_route.body = qCompress(m_route.body.mid(first, length)).mid(4);
                extraHeaders += "Content-Encoding: deflate\r\n";
                // The body is now just the compressed range, so offsets start anew, while
                // Content-Range still names the uncompressed bytes.
                m_offset = 0;
                m_end = length = m_route.body.size();
            } else if (rangeFault() == Route::RangeFault::Overlong) {
                // Up to 64 bytes follow the range, fewer near the body's end. Without a length the
                // client has to notice by counting.
                m_route.noLength = true;
                m_end = qMin(size, m_end + 64);
            } else if (rangeFault() == Route::RangeFault::ChunksCutBeforeTheEnd) {
                m_route.kind = Kind::Chunked;
                m_route.pieceSize = 16 * 1024;
                // All bytes of the range arrive, but pump cuts before it writes the closing chunk.
                m_abortAtEnd = true;
            } else if (rangeFault() == Route::RangeFault::SilentAfterTheRange) {
                // The whole range arrives, then nothing more: neither a length nor a close tells
                // the client it is complete.
                m_route.noLength = true;
                m_route.kind = Kind::Stall;
            }
        }
        if (m_responseIndex < m_route.cuts.size() && m_route.cuts.at(m_responseIndex) > m_offset
            && m_route.cuts.at(m_responseIndex) < m_end) {
            m_end = m_route.cuts.at(m_responseIndex);
            m_abortAtEnd = true;
        }
        if (m_route.kind == Kind::Drop)
            m_abortAtEnd = true;

        QByteArray head = "HTTP/1.1 " + QByteArray::number(m_route.status) + ' '
                + reasonPhrase(m_route.status) + "\r\n";
        if (m_route.kind == Kind::Redirect)
            head += "Location: " + m_route.location + "\r\n";
        else if (!m_route.contentType.isEmpty())
            head += "Content-Type: " + m_route.contentType + "\r\n";
        if (m_route.kind == Kind::Chunked)
            head += "Transfer-Encoding: chunked\r\n";
        else if (!m_route.noLength && m_route.kind != Kind::Endless)
            head += "Content-Length: " + QByteArray::number(length) + "\r\n";
        head += extraHeaders;
        head += "Connection: close\r\n\r\n";
        write(head);

        if (m_route.kind == Kind::Slow) {
            m_timer = new QTimer(this);
            m_timer->setTimerType(Qt::PreciseTimer);
            connect(m_timer, &QTimer::timeout, this, &Connection::tick);
            m_timer->start(qMax(1, m_route.intervalMs));
            // The first piece goes out at once. The timer has to exist by then, since tick stops
            // it when that piece is also the last.
            tick();
            return;
        }
        pump();
    }

    // Slow bodies: one piece per timer tick.
    void tick()
    {
        // The queue is not looked at here; the timer alone sets the pace. An empty body writes
        // nothing and closes on the first tick.
        const qsizetype size = qMin(qMax<qsizetype>(1, m_route.pieceSize), m_end - m_offset);
        write(m_route.body.constData() + m_offset, size);
        m_offset += size;
        if (m_offset >= m_end) {
            m_timer->stop();
            m_finished = true;
            m_socket->disconnectFromHost();
        }
    }

    // Called once by respond and again whenever the socket has written something, so it must cope
    // with calls before the answer, while it is held and after its end.
    void pump()
    {
        if (!m_responding || m_waiting || m_finished || m_route.kind == Kind::Slow)
            return;
        if (m_route.kind == Kind::Endless) {
            // Until the client goes: a closed socket takes nothing, and must not be fed for ever.
            while (m_socket->state() == QAbstractSocket::ConnectedState && queued() < highWater) {
                // The body repeats while the offset keeps growing. A piece ends at the body's end
                // at the latest, so nothing is read past it.
                const qsizetype at = m_offset % m_route.body.size();
                const qsizetype size = qMin(piece, m_route.body.size() - at);
                if (m_socket->write(m_route.body.constData() + at, size) != size)
                    return;
                m_server->noteQueued(queued());
                m_offset += size;
            }
            return;
        }
        while (m_offset < m_end && queued() < highWater) {
            const qsizetype size = qMin(m_route.kind == Kind::Chunked ? m_route.pieceSize : piece,
                                        m_end - m_offset);
            // Each piece becomes one chunk: its length in hexadecimal, the data and a line end. 16
            // KiB is announced as 4000.
            if (m_route.kind == Kind::Chunked)
                write(QByteArray::number(qint64(size), 16) + "\r\n");
            write(m_route.body.constData() + m_offset, size);
            if (m_route.kind == Kind::Chunked)
                write("\r\n", 2);
            m_offset += size;
        }
        if (m_offset < m_end)
            return; // more once the socket has written some

        // Returning with bytes still queued is enough, because the socket's next written signal
        // calls pump again.
        if (m_abortAtEnd) {
            // Let the part already sent reach the client, then cut without a TLS close.
            if (queued() == 0) {
                m_finished = true;
                shutDown();
            }
            return;
        }
        switch (m_route.kind) {
        case Kind::Stall:
            m_finished = true; // keep the connection, send nothing more
            return;
        // Already handled above, as respond sets m_abortAtEnd for this kind.
        case Kind::Drop:
            return;
        case Kind::Chunked:
            // A chunk of length zero ends a chunked body.
            write("0\r\n\r\n", 5);
            break;
        case Kind::Complete:
        case Kind::Redirect:
        case Kind::Slow:
        case Kind::Endless:
            break;
        }
        m_finished = true;
        m_socket->disconnectFromHost(); // flushes what is queued first
    }

    TestHttpsServer *m_server;
    QSslSocket *m_socket;
    QTimer *m_timer = nullptr;
    QByteArray m_request;
    bool m_responding = false;
    bool m_waiting = false;
    // Stops late queued calls of pump from writing a second closing chunk or closing again.
    bool m_finished = false;
    Route m_route;
    QHash<QByteArray, QByteArray> m_requestHeaders;
    // Picks this response's cut and range fault.
    int m_responseIndex = 0;
    qsizetype m_offset = 0;
    // One past the last byte to send; it may lie before the announced end.
    qsizetype m_end = 0;
    bool m_abortAtEnd = false;
};

TestHttpsServer::TestHttpsServer(QObject *parent) : QObject(parent)
{
    m_listener = new Listener([this](qintptr descriptor) { acceptConnection(descriptor); }, this);
}

TestHttpsServer::~TestHttpsServer()
{
    // Runs while the members still exist. The connections, only marked for deletion by then, are
    // deleted as children of this object.
    close();
}

// Can be called again: it closes what was running first. Routes and recorded requests are kept.
bool TestHttpsServer::start(bool foreignCertificate)
{
    close();
    m_errorString.clear();
    QString error;
    const TestCertificates *certificates = TestCertificates::shared(&error);
    if (!certificates) {
        m_errorString = error;
        return false;
    }
    if (!QSslSocket::supportsSsl()) {
        m_errorString = QStringLiteral("no TLS backend is available to Qt (%1)")
                            .arg(QSslSocket::activeBackend());
        return false;
    }
    const QSslCertificate certificate(foreignCertificate ? certificates->foreignServerCertificatePem
                                                         : certificates->serverCertificatePem,
                                      QSsl::Pem);
    // Ec matches the prime256v1 keys the certificates are generated with.
    const QSslKey key(foreignCertificate ? certificates->foreignServerKeyPem
                                         : certificates->serverKeyPem,
                      QSsl::Ec, QSsl::Pem, QSsl::PrivateKey);
    if (certificate.isNull() || key.isNull()) {
        m_errorString = QStringLiteral("the generated server certificate or key could not be loaded");
        return false;
    }
    m_tlsConfiguration = QSslConfiguration();
    m_tlsConfiguration.setLocalCertificate(certificate);
    m_tlsConfiguration.setPrivateKey(key);
    m_tlsConfiguration.setPeerVerifyMode(QSslSocket::VerifyNone);

    // Port 0 lets the system pick a free one, so ask for port or url only after this.
    if (!m_listener->listen(QHostAddress::LocalHost, 0)) {
        m_errorString = QStringLiteral("cannot listen on 127.0.0.1: %1").arg(m_listener->errorString());
        return false;
    }
    return true;
}

void TestHttpsServer::close()
{
    m_listener->close();
    // Empties the member before walking the list, so nothing shutDown sets off can change the list
    // under the loop. Connections that are already gone show as null.
    const QList<QPointer<Connection>> connections = std::exchange(m_connections, {});
    for (const QPointer<Connection> &connection : connections) {
        if (connection)
            connection->shutDown();
    }
}

bool TestHttpsServer::isListening() const
{
    return m_listener->isListening();
}

quint16 TestHttpsServer::port() const
{
    return m_listener->serverPort();
}

QString TestHttpsServer::hostAndPort() const
{
    return QStringLiteral("127.0.0.1:%1").arg(port());
}

// encodedPath has to start with '/' and be percent-encoded already. Routes are matched against the
// raw request target, so a route for "/a%20b" is set under that text, not under "/a b".
QUrl TestHttpsServer::url(const QString &encodedPath) const
{
    return QUrl::fromEncoded(QStringLiteral("https://%1%2").arg(hostAndPort(), encodedPath).toLatin1(),
                             QUrl::StrictMode);
}

// This is the tests' own CA even when the server runs with the foreign certificate; null when
// generating failed.
QSslCertificate TestHttpsServer::caCertificate() const
{
    QString error;
    const TestCertificates *certificates = TestCertificates::shared(&error);
    return certificates ? QSslCertificate(certificates->caCertificatePem, QSsl::Pem) : QSslCertificate();
}

QString TestHttpsServer::errorString() const
{
    return m_errorString;
}

void TestHttpsServer::setRoute(const QString &path, const Route &route)
{
    m_routes.insert(path, route);
    m_responsesStarted.remove(path); // a new route's cuts start again with its first response
}

void TestHttpsServer::clearRoutes()
{
    // Responses under way keep their own copy of the route.
    m_routes.clear();
}

void TestHttpsServer::releaseHeld()
{
    const QList<QPointer<Connection>> connections = m_connections;
    for (const QPointer<Connection> &connection : connections) {
        if (connection)
            connection->release();
    }
}

QStringList TestHttpsServer::requestedPaths() const
{
    return m_requestedPaths;
}

// An index out of range and an absent header both give an empty array. The name may be in any
// case.
QByteArray TestHttpsServer::requestHeader(qsizetype index, const QByteArray &name) const
{
    return m_requestHeaders.value(index).value(name.toLower());
}

// Holds one value per request, empty where the header was absent, so positions match
// requestedPaths.
QByteArrayList TestHttpsServer::requestHeaders(const QByteArray &name) const
{
    QByteArrayList values;
    values.reserve(m_requestHeaders.size());
    for (const QHash<QByteArray, QByteArray> &headers : m_requestHeaders)
        values.append(headers.value(name.toLower()));
    return values;
}

qint64 TestHttpsServer::maxQueuedBytes() const
{
    return m_maxQueuedBytes;
}

void TestHttpsServer::acceptConnection(qintptr socketDescriptor)
{
    auto *socket = new QSslSocket;
    if (!socket->setSocketDescriptor(socketDescriptor)) {
        delete socket;
        return;
    }
    socket->setSslConfiguration(m_tlsConfiguration);
    // Drops the entries of connections that have been deleted, so the list does not grow with
    // every request.
    m_connections.removeAll(QPointer<Connection>());
    m_connections.append(new Connection(this, socket));
    // Comes after the Connection has attached itself, so that a failed handshake reaches it.
    socket->startServerEncryption();
}

void TestHttpsServer::noteQueued(qint64 bytes)
{
    m_maxQueuedBytes = qMax(m_maxQueuedBytes, bytes);
}
