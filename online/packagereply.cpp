/*
 * Downloads one URL over HTTPS on a thread of its own and presents it as a network reply on the
 * GUI thread. The connection parses the response head, follows redirects and gathers the body into
 * pieces, which it puts into a shared state under a mutex. It then posts at most one pending
 * delivery, in which the reply takes everything over and emits its signals. Reading empties the
 * pieces, which lowers the shared byte count, returns their memory and wakes a connection that had
 * paused for room. Both sides hold the shared state, so it outlives whichever goes first.
 */
#include "packagereply.h"

#include "httpresponse.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QThread>
#include <QTimer>

#include <utility>

namespace {

// The body crosses to the GUI thread in pieces of this size at most; a piece not full
// yet goes across after a short while, so a slow line still shows progress.
constexpr qsizetype pieceSize = 1024 * 1024;
constexpr int flushAfterMs = 50;
// Eight redirects are followed; the ninth fails the transfer.
constexpr int maxRedirects = 8;

// Codes without a case of their own fall into a range, tested from the top: 502 gives
// UnknownServerError, 429 gives UnknownContentError, and 206 is no error.
QNetworkReply::NetworkError errorOfStatus(int status)
{
    switch (status) {
    case 400: return QNetworkReply::ProtocolInvalidOperationError;
    case 401: return QNetworkReply::AuthenticationRequiredError;
    case 403: return QNetworkReply::ContentAccessDenied;
    case 404: return QNetworkReply::ContentNotFoundError;
    case 405: return QNetworkReply::ContentOperationNotPermittedError;
    case 407: return QNetworkReply::ProxyAuthenticationRequiredError;
    case 409: return QNetworkReply::ContentConflictError;
    case 410: return QNetworkReply::ContentGoneError;
    case 418: return QNetworkReply::ProtocolInvalidOperationError;
    case 500: return QNetworkReply::InternalServerError;
    case 501: return QNetworkReply::OperationNotImplementedError;
    case 503: return QNetworkReply::ServiceUnavailableError;
    default:
        if (status >= 500)
            return QNetworkReply::UnknownServerError;
        if (status >= 400)
            return QNetworkReply::UnknownContentError;
        return QNetworkReply::NoError;
    }
}

// The three TLS failures become one handshake error, so a caller tells them apart only by the
// error string.
QNetworkReply::NetworkError errorOfSocket(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError: return QNetworkReply::ConnectionRefusedError;
    case QAbstractSocket::RemoteHostClosedError: return QNetworkReply::RemoteHostClosedError;
    case QAbstractSocket::HostNotFoundError: return QNetworkReply::HostNotFoundError;
    case QAbstractSocket::SocketTimeoutError: return QNetworkReply::TimeoutError;
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError: return QNetworkReply::SslHandshakeFailedError;
    case QAbstractSocket::ProxyConnectionRefusedError: return QNetworkReply::ProxyConnectionRefusedError;
    case QAbstractSocket::ProxyConnectionClosedError: return QNetworkReply::ProxyConnectionClosedError;
    case QAbstractSocket::ProxyConnectionTimeoutError: return QNetworkReply::ProxyTimeoutError;
    case QAbstractSocket::ProxyNotFoundError: return QNetworkReply::ProxyNotFoundError;
    case QAbstractSocket::ProxyAuthenticationRequiredError: return QNetworkReply::ProxyAuthenticationRequiredError;
    case QAbstractSocket::ProxyProtocolError: return QNetworkReply::UnknownProxyError;
    case QAbstractSocket::TemporaryError: return QNetworkReply::TemporaryNetworkFailureError;
    default: return QNetworkReply::UnknownNetworkError;
    }
}

} // namespace

class PackageConnection;

// What the connection's thread and the GUI thread hand each other, under the mutex.
struct PackageReply::Shared
{
    QMutex mutex;
    PackageReply *reply = nullptr;           // gone once the reply is
    PackageConnection *connection = nullptr; // gone once the connection is
    // Set from the posting of a delivery until deliver() runs, so pieces handed over in between
    // share one wake-up.
    bool deliveryPosted = false;
    qint64 limit = defaultBufferSize;
    QList<QByteArray> pieces; // body bytes, in order
    // Counts bytes from the hand-over until the reader has emptied their piece, so it includes
    // what the reply has already taken into its own list.
    qint64 queued = 0;
    QList<QByteArray> spare; // emptied pieces, kept for their memory
    bool paused = false;     // the connection waits for room
    // Stays set after delivery; the reply remembers for itself that it has seen it.
    std::optional<HttpResponseHead> head;
    QUrl url;
    bool done = false;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorString;
    bool headRefused = false;

    // Called with the mutex held.
    void postDelivery();
};

class PackageConnection : public QObject
{
public:
    // Runs on the GUI thread, before the object is moved. The timers and the socket are therefore
    // made later, in start() and open(), on the thread that uses them.
    PackageConnection(std::shared_ptr<PackageReply::Shared> shared, const QNetworkRequest &request,
                      const QNetworkProxy &proxy)
        : m_shared(std::move(shared))
        , m_request(request)
        , m_proxy(proxy)
        , m_url(request.url())
    {
    }

    ~PackageConnection() override
    {
        // Those who post to the connection read this pointer under the same mutex, so once it is
        // null no call can be queued to a deleted object.
        QMutexLocker lock(&m_shared->mutex);
        m_shared->connection = nullptr;
    }

    void start()
    {
        // The silence is checked a few times per timeout: a timer restarted on every read
        // costs system calls per read (under wine, round trips to its server).
        m_timeout = new QTimer(this);
        // A quarter of the timeout, held between 10 ms and 1 s: 2000 gives 500, 30000 gives 1000.
        // A silent transfer is thus cancelled up to about one interval late. With no timeout set,
        // armTimeout() never starts the timer.
        m_timeout->setInterval(qBound(10, m_request.transferTimeout() / 4, 1000));
        connect(m_timeout, &QTimer::timeout, this, [this] {
            // As the network manager does: a transfer silent for this long is cancelled.
            if (m_lastActivity.elapsed() >= m_request.transferTimeout())
                fail(QNetworkReply::OperationCanceledError, QStringLiteral("Operation canceled"));
        });
        m_flush = new QTimer(this);
        m_flush->setSingleShot(true);
        m_flush->setInterval(flushAfterMs);
        connect(m_flush, &QTimer::timeout, this, [this] { handOver(); });
        open();
    }

    // From the GUI thread, through the event loop.
    void resume()
    {
        // A resume may still be queued when the transfer ends.
        if (m_ended)
            return;
        // The pause stopped the timer. Starting the clock afresh keeps the time spent waiting for
        // the reader from counting as the host's silence.
        armTimeout();
        pump();
    }

    void stop()
    {
        // Unlike end(), this reports nothing to the reply, which by then is being destroyed or is
        // finishing itself in abort(). Setting the flag first turns any later finish() or fail()
        // into a no-op.
        m_ended = true;
        closeSocket();
        QThread::currentThread()->quit();
    }

private:
    enum class Phase { Head, Body };

    void open()
    {
        // Runs for the first request and again for each redirect, so everything read from the
        // earlier connection is reset here. The redirect count is kept, since it bounds the whole
        // chain. The piece needs no reset: body bytes are gathered only after a head that is not a
        // redirect.
        closeSocket();
        m_phase = Phase::Head;
        m_headBytes.clear();
        m_chunked = ChunkedDecoder();
        m_bodyRead = 0;
        m_peerClosed = false;
        m_socket = new QSslSocket(this);
        m_socket->setProxy(m_proxy);
        QSslConfiguration tls = m_request.sslConfiguration();
        // The request is written and the answer parsed as HTTP/1.1 text, so no other protocol may
        // be negotiated.
        tls.setAllowedNextProtocols({QSslConfiguration::NextProtocolHttp1_1});
        m_socket->setSslConfiguration(tls);
        // The socket keeps no more than this: the rest waits in the kernel and at the host.
        m_socket->setReadBufferSize(pieceSize);
        // The request is written only after the TLS handshake has succeeded, so neither the path
        // nor the headers leave unencrypted.
        connect(m_socket, &QSslSocket::encrypted, this, &PackageConnection::sendRequest);
        connect(m_socket, &QSslSocket::readyRead, this, &PackageConnection::pump);
        connect(m_socket, &QSslSocket::bytesWritten, this, &PackageConnection::armTimeout);
        // Bytes may still lie in the socket's buffer at this point. The flag is only noted, and
        // pump() reads the rest before it judges whether the close was a proper end.
        connect(m_socket, &QSslSocket::disconnected, this, [this] {
            m_peerClosed = true;
            pump();
        });
        connect(m_socket, &QSslSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
            // The peer's close is seen through disconnected, after what it sent was read.
            if (error == QAbstractSocket::RemoteHostClosedError && m_socket->isEncrypted())
                return;
            fail(errorOfSocket(error), m_socket->errorString());
        });
        // Armed before connecting, so a host that never answers the connection attempt also runs
        // into the timeout.
        armTimeout();
        const int port = m_url.port(443);
        m_socket->connectToHostEncrypted(m_url.host(), quint16(port));
    }

    void closeSocket()
    {
        if (!m_socket)
            return;
        // The signals are cut first because abort() can emit disconnected at once, which would
        // re-enter pump() in the middle of closing. The deletion is deferred because this may be
        // running inside one of the socket's own signals.
        m_socket->disconnect(this);
        m_socket->abort();
        m_socket->deleteLater();
        m_socket = nullptr;
    }

    void armTimeout()
    {
        if (m_request.transferTimeout() <= 0 || m_ended)
            return;
        // Each activity only restarts the clock; the timer is left running and compares against
        // it.
        m_lastActivity.start();
        if (!m_timeout->isActive())
            m_timeout->start();
    }

    void sendRequest()
    {
        QByteArray host = m_url.host(QUrl::FullyEncoded).toLatin1();
        // Only an IPv6 address has colons in its host, and the Host header needs it in brackets so
        // that a port after it can be told apart.
        if (host.contains(':'))
            host = '[' + host + ']';
        // The default port is left out, while port 8443 gives "host:8443".
        if (m_url.port(443) != 443)
            host += ':' + QByteArray::number(m_url.port());
        // A URL without a path still needs a target, hence the slash. The fragment is not sent.
        QByteArray target = m_url.path(QUrl::FullyEncoded).toLatin1();
        if (target.isEmpty())
            target = "/";
        if (m_url.hasQuery())
            target += '?' + m_url.query(QUrl::FullyEncoded).toLatin1();
        QByteArray message = "GET " + target + " HTTP/1.1\r\nHost: " + host
                + "\r\nUser-Agent: Mozilla/5.0\r\nAccept: */*\r\nAccept-Encoding: identity\r\nConnection: close\r\n";
        // The message is built anew for each connection, so these headers go along to a redirect's
        // target too.
        for (const QByteArray &name : m_request.rawHeaderList()) {
            const QByteArray value = m_request.rawHeader(name);
            // The job's own headers (Range, If-Range); nothing that could end the line.
            if (name.contains('\r') || name.contains('\n') || value.contains('\r') || value.contains('\n'))
                continue;
            message += name + ": " + value + "\r\n";
        }
        message += "\r\n";
        m_socket->write(message);
    }

    // Reads what the socket holds, as far as the GUI thread has room for it.
    void pump()
    {
        // One readyRead may stand for more than one piece, so this loops until the socket is
        // empty, the reader has no room or the transfer ends. The socket is tested each time round
        // because a call in the loop may have closed it.
        while (m_socket && !m_ended) {
            if (m_phase == Phase::Head) {
                if (!readHead())
                    return;
                continue;
            }
            // Tested before the room, so a body that is complete, or empty from the start,
            // finishes without waiting for the reader.
            if (bodyComplete()) {
                finish();
                return;
            }
            // Returning leaves the bytes in the socket, whose full buffer then stops it from
            // reading. If the peer closes during the pause, its flag stays set and the resumed
            // pump() deals with it.
            if (!haveRoom())
                return;
            const qint64 available = m_socket->bytesAvailable();
            // Leaves the loop rather than the method: the checks below decide what an empty socket
            // means once the peer has closed.
            if (available <= 0)
                break;
            armTimeout();
            if (m_piece.capacity() < pieceSize)
                m_piece.reserve(pieceSize);
            const HttpResponseHead &head = *m_head;
            if (head.framing == HttpResponseHead::Framing::Chunked) {
                // Decoding chunks only removes bytes, so reading no more than the piece has room
                // for keeps the result within it. With 900000 bytes held, at most 148576 are read.
                m_raw.resize(qsizetype(qMin<qint64>(available, pieceSize - m_piece.size())));
                const qint64 got = m_socket->read(m_raw.data(), m_raw.size());
                if (got <= 0)
                    break;
                if (!takeChunks(QByteArrayView(m_raw.constData(), qsizetype(got))))
                    return;
            } else {
                qint64 want = qMin<qint64>(available, pieceSize - m_piece.size());
                // Nothing past the announced length is taken: of 1000 bytes with 900 read and 500
                // available, 100 are wanted.
                if (head.framing == HttpResponseHead::Framing::Length)
                    want = qMin(want, head.length - m_bodyRead);
                const qsizetype at = m_piece.size();
                // The piece is grown first so the socket can write straight into it, then cut back
                // to what came. A failed read returns -1, which counts as 0 here and leaves the
                // piece as it was.
                m_piece.resize(at + qsizetype(want));
                const qint64 got = m_socket->read(m_piece.data() + at, want);
                m_piece.resize(at + qsizetype(qMax<qint64>(got, 0)));
                if (got <= 0)
                    break;
                m_bodyRead += got;
            }
            // A running flush timer is not restarted, so a steady trickle still goes across about
            // 50 ms after its first byte instead of being put off by each new one.
            if (m_piece.size() >= pieceSize)
                handOver();
            else if (!m_piece.isEmpty() && !m_flush->isActive())
                m_flush->start();
        }
        if (m_phase == Phase::Body && bodyComplete()) {
            finish();
            return;
        }
        // A close ends the body properly only where the head gave no other end. With 900 of 1000
        // announced bytes read, or chunks without their last one, it is an error, so a cut-off
        // body never passes as whole.
        if (m_peerClosed && m_socket && m_socket->bytesAvailable() == 0) {
            if (m_phase == Phase::Body && m_head->framing == HttpResponseHead::Framing::UntilClose)
                finish();
            else
                fail(QNetworkReply::RemoteHostClosedError, QStringLiteral("Connection closed"));
        }
    }

    bool bodyComplete() const
    {
        // Needs m_head, so it may be asked only in the body phase.
        switch (m_head->framing) {
        case HttpResponseHead::Framing::None:
            return true;
        case HttpResponseHead::Framing::Length:
            return m_bodyRead >= m_head->length;
        case HttpResponseHead::Framing::Chunked:
            return m_chunked.done();
        case HttpResponseHead::Framing::UntilClose:
            return false;
        }
        return false;
    }

    // True once a final head has been read and the body may follow.
    bool readHead()
    {
        for (;;) {
            const qsizetype end = responseHeadEnd(m_headBytes);
            if (end < 0) {
                // Tested only while no end has been found. At exactly the maximum size the read
                // below still asks for 4 bytes, so its limit never falls to zero; if those bring
                // no end either, the next round refuses the head.
                if (m_headBytes.size() > maxResponseHeadSize) {
                    refuseHead("the head is too long");
                    return false;
                }
                // The head is read in what arrived; what follows it belongs to the body.
                const QByteArray more = m_socket->read(maxResponseHeadSize + 4 - m_headBytes.size());
                if (more.isEmpty()) {
                    // pump() returns straight away when this method gives false and skips its own
                    // check for a close, so the close must be reported here.
                    if (m_peerClosed)
                        fail(QNetworkReply::RemoteHostClosedError, QStringLiteral("Connection closed"));
                    return false;
                }
                armTimeout();
                m_headBytes += more;
                continue;
            }
            QByteArray why;
            std::optional<HttpResponseHead> head = parseResponseHead(QByteArrayView(m_headBytes).first(end), &why);
            if (!head) {
                refuseHead(why);
                return false;
            }
            // What follows this head is kept as the new start of the buffer. After a 100 the final
            // head may already be in it, and the next round parses it without reading again.
            const QByteArray rest = m_headBytes.mid(end);
            m_headBytes = rest;
            if (head->status == 100)
                continue; // 100 Continue: the real response follows
            // Comes before the head is published, so the reply never sees the head of a redirect
            // that was followed.
            if (redirect(*head))
                return false;
            m_head = std::move(head);
            m_headBytes.clear();
            {
                // The lock has a scope of its own because taking the body bytes can end in fail(),
                // which locks the same mutex, and that mutex is not recursive.
                QMutexLocker lock(&m_shared->mutex);
                m_shared->head = m_head;
                m_shared->url = m_url;
                m_shared->postDelivery();
            }
            m_phase = Phase::Body;
            if (!rest.isEmpty())
                takeBodyBytes(rest);
            // The bytes that came with the head may hold broken chunks and have ended the transfer
            // already.
            return !m_ended;
        }
    }

    void refuseHead(const QByteArray &why)
    {
        {
            // Set before fail() marks the transfer done, so the delivery that reports the error
            // also carries this flag.
            QMutexLocker lock(&m_shared->mutex);
            m_shared->headRefused = true;
        }
        fail(QNetworkReply::ProtocolFailure,
             QStringLiteral("the host's response head is refused: %1").arg(QString::fromLatin1(why)));
    }

    // Adds the body bytes in chunked data to the piece; false once the chunks are broken.
    bool takeChunks(QByteArrayView data)
    {
        // The decoder appends to the piece, so the growth is the number of decoded bytes. What was
        // decoded before a break still goes across, since fail() hands the piece over.
        const qsizetype before = m_piece.size();
        m_chunked.feed(data, &m_piece);
        m_bodyRead += m_piece.size() - before;
        if (!m_chunked.failed())
            return true;
        fail(QNetworkReply::ProtocolFailure, QStringLiteral("the host sent a broken chunked body"));
        return false;
    }

    // The bytes that arrived with the head belong to the body.
    void takeBodyBytes(const QByteArray &bytes)
    {
        // The result can be ignored here, as readHead() looks at m_ended afterwards.
        if (m_head->framing == HttpResponseHead::Framing::Chunked) {
            takeChunks(bytes);
        } else if (m_head->framing != HttpResponseHead::Framing::None) {
            qint64 take = bytes.size();
            // Nothing of the body has been read yet, so the whole length is the bound: with a
            // length of 100 and 300 bytes at hand, 100 are taken and the rest dropped.
            if (m_head->framing == HttpResponseHead::Framing::Length)
                take = qMin(take, m_head->length);
            m_piece += bytes.left(qsizetype(take));
            m_bodyRead += take;
        }
        if (!m_piece.isEmpty())
            m_flush->start();
    }

    // Follows a redirect to HTTPS; true when it did, or failed for it.
    bool redirect(const HttpResponseHead &head)
    {
        // Any other status, such as 304, is passed on as the final response, and so is one of
        // these without a Location.
        const bool moved = head.status == 301 || head.status == 302 || head.status == 303 || head.status == 307
                || head.status == 308;
        const QByteArray location = head.header("Location");
        if (!moved || location.isEmpty())
            return false;
        // Location may be relative, so it is resolved against the URL of the current hop, not the
        // first one.
        const QUrl target = m_url.resolved(QUrl::fromEncoded(location, QUrl::StrictMode));
        if (!target.isValid() || target.scheme() != QLatin1String("https")) {
            fail(QNetworkReply::InsecureRedirectError, QStringLiteral("a redirect away from HTTPS was refused"));
            return true;
        }
        if (++m_redirects > maxRedirects) {
            fail(QNetworkReply::TooManyRedirectsError, QStringLiteral("too many redirects"));
            return true;
        }
        m_url = target;
        // The old socket is gone after this. The true returned makes readHead() and pump() stop,
        // and the new socket's signals carry on from there.
        open();
        return true;
    }

    bool haveRoom()
    {
        // The piece being filled is not counted, so the limit can be passed by part of a piece:
        // with 3.5 MiB queued against 4, a full piece still follows and makes 4.5. The test and
        // the paused flag share one lock, so the reader cannot make room between them unnoticed.
        QMutexLocker lock(&m_shared->mutex);
        if (m_shared->queued < m_shared->limit)
            return true;
        // Waits for the GUI thread to take what is there; it says so through resume().
        m_shared->paused = true;
        // While paused the connection is silent by its own choice, which must not count as a
        // timeout.
        m_timeout->stop();
        return false;
    }

    void handOver()
    {
        m_flush->stop();
        QMutexLocker lock(&m_shared->mutex);
        if (!m_piece.isEmpty()) {
            // Counted before the move empties m_piece.
            m_shared->queued += m_piece.size();
            m_shared->pieces.append(std::exchange(m_piece, QByteArray()));
            // The longest emptied first: a reader may still share the latest one.
            if (!m_shared->spare.isEmpty()) {
                m_piece = m_shared->spare.takeFirst();
                // Drops the old bytes but means to keep the memory; where the capacity is too
                // small after all, pump() reserves it again.
                m_piece.resize(0);
            }
        }
        m_shared->postDelivery();
    }

    void finish()
    {
        if (m_ended)
            return;
        // The last piece, often not full, must be in the shared list before done is set, or the
        // reply could finish without it.
        handOver();
        end(QNetworkReply::NoError, QString());
    }

    void fail(QNetworkReply::NetworkError error, const QString &text)
    {
        if (m_ended)
            return;
        // Bytes received before the failure are still delivered, ahead of the error.
        handOver();
        end(error, text);
    }

    void end(QNetworkReply::NetworkError error, const QString &text)
    {
        // The first end wins: later signals or timers find the flag and change nothing. The
        // thread's event loop goes on running until the reply asks it to stop.
        m_ended = true;
        m_timeout->stop();
        m_flush->stop();
        closeSocket();
        QMutexLocker lock(&m_shared->mutex);
        m_shared->done = true;
        m_shared->error = error;
        m_shared->errorString = text;
        m_shared->postDelivery();
    }

    std::shared_ptr<PackageReply::Shared> m_shared;
    QNetworkRequest m_request;
    QNetworkProxy m_proxy;
    QUrl m_url;
    int m_redirects = 0;
    QSslSocket *m_socket = nullptr;
    QTimer *m_timeout = nullptr;
    QElapsedTimer m_lastActivity;
    QTimer *m_flush = nullptr;
    Phase m_phase = Phase::Head;
    QByteArray m_headBytes;
    std::optional<HttpResponseHead> m_head;
    ChunkedDecoder m_chunked;
    qint64 m_bodyRead = 0;
    // Body bytes not handed over yet; they are not part of the shared count.
    QByteArray m_piece;
    // Chunked data as read, before decoding; a member so that its memory can be reused.
    QByteArray m_raw;
    bool m_peerClosed = false;
    bool m_ended = false;
};

void PackageReply::Shared::postDelivery()
{
    // Call it with the mutex held, as both fields are guarded by it. If three pieces arrive before
    // the GUI thread gets to run, the first posts the delivery and that one call takes all three.
    if (deliveryPosted || !reply)
        return;
    deliveryPosted = true;
    QMetaObject::invokeMethod(reply, &PackageReply::deliver, Qt::QueuedConnection);
}

PackageReply::PackageReply(const QNetworkRequest &request, const QNetworkProxy &proxy, QObject *parent)
    : QNetworkReply(parent)
    , m_shared(std::make_shared<Shared>())
{
    setRequest(request);
    setUrl(request.url());
    setOperation(QNetworkAccessManager::GetOperation);
    // Unbuffered, so QIODevice does not read ahead into a buffer of its own and nextPiece() stays
    // in step with read() and skip().
    QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    // No lock is needed for this and the connection pointer, since the thread has not been
    // started.
    m_shared->reply = this;

    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("package download"));
    auto *connection = new PackageConnection(m_shared, request, proxy);
    m_shared->connection = connection;
    connection->moveToThread(m_thread);
    // With the connection as context, start() runs on the new thread, where the object now lives.
    connect(m_thread, &QThread::started, connection, [connection] { connection->start(); });
    connect(m_thread, &QThread::finished, connection, &QObject::deleteLater);
    m_thread->start();
}

PackageReply::~PackageReply()
{
    {
        // Cleared first, so the connection posts nothing more to this object. The lock ends before
        // stopConnection(), which takes it again.
        QMutexLocker lock(&m_shared->mutex);
        m_shared->reply = nullptr;
    }
    stopConnection();
    // The thread must have ended before its object is deleted. This blocks the GUI thread until
    // the connection has handled stop().
    m_thread->wait();
    delete m_thread;
}

void PackageReply::stopConnection()
{
    // Held while posting: the connection's destructor takes the same mutex, so the object cannot
    // go away between the test and the call.
    QMutexLocker lock(&m_shared->mutex);
    if (PackageConnection *connection = m_shared->connection)
        QMetaObject::invokeMethod(connection, [connection] { connection->stop(); }, Qt::QueuedConnection);
    else
        m_thread->quit();
}

void PackageReply::setReadBufferSize(qint64 size)
{
    QNetworkReply::setReadBufferSize(size);
    QMutexLocker lock(&m_shared->mutex);
    // Can raise the limit above the default but not go below it: 0 or 64 KiB gives 4 MiB, 16 MiB
    // gives 16. So 0 does not mean unlimited here.
    m_shared->limit = qMax(size, defaultBufferSize);
}

qint64 PackageReply::bytesAvailable() const
{
    // The offset is the part of the first piece already read: pieces of 1000 and 500 with an
    // offset of 300 leave 1200. It is 0 when there are no pieces.
    qint64 available = -m_pieceOffset;
    for (const QByteArray &piece : m_pieces)
        available += piece.size();
    return available + QNetworkReply::bytesAvailable();
}

PackageReply::Piece PackageReply::nextPiece() const
{
    if (m_pieces.isEmpty())
        return {};
    return {m_pieces.first(), m_pieceOffset};
}

qint64 PackageReply::readData(char *data, qint64 maxSize)
{
    const qint64 copied = consume(maxSize, data);
    // Zero means nothing is there yet; -1, the end, is given only once the reply is finished and
    // its pieces are used up.
    if (copied == 0 && isFinished())
        return -1;
    return copied;
}

qint64 PackageReply::skipData(qint64 maxSize)
{
    return consume(maxSize, nullptr);
}

// Takes up to maxSize bytes off the pieces, copied to copyTo unless it is null, and hands
// the emptied pieces back to the connection to be filled again.
qint64 PackageReply::consume(qint64 maxSize, char *copyTo)
{
    qint64 taken = 0;
    QList<QByteArray> emptied;
    // With pieces of 1000 and 500, an offset of 300 and maxSize 1000, this takes 700, which
    // empties the first piece, then 300 of the second, where the offset stays.
    while (taken < maxSize && !m_pieces.isEmpty()) {
        const QByteArray &piece = m_pieces.first();
        const qint64 take = qMin<qint64>(maxSize - taken, piece.size() - m_pieceOffset);
        if (copyTo)
            memcpy(copyTo + taken, piece.constData() + m_pieceOffset, size_t(take));
        taken += take;
        m_pieceOffset += qsizetype(take);
        if (m_pieceOffset == piece.size()) {
            emptied.append(m_pieces.takeFirst());
            m_pieceOffset = 0;
        }
    }
    // Reads that empty no piece need no lock. The price is that a half-read piece counts in full
    // against the limit until its last byte is taken.
    if (!emptied.isEmpty()) {
        QMutexLocker lock(&m_shared->mutex);
        for (QByteArray &piece : emptied) {
            m_shared->queued -= piece.size();
            // At most four spares are kept; the memory of further ones is released.
            if (m_shared->spare.size() < 4)
                m_shared->spare.append(std::move(piece));
        }
        // The connection waited for room: there is room again.
        if (m_shared->paused && m_shared->queued < m_shared->limit) {
            // Cleared here so that each pause is answered by one resume().
            m_shared->paused = false;
            if (PackageConnection *connection = m_shared->connection)
                QMetaObject::invokeMethod(connection, [connection] { connection->resume(); }, Qt::QueuedConnection);
        }
    }
    return taken;
}

void PackageReply::deliver()
{
    std::optional<HttpResponseHead> head;
    QList<QByteArray> pieces;
    bool done = false;
    NetworkError error = NoError;
    QString errorString;
    QUrl url;
    {
        QMutexLocker lock(&m_shared->mutex);
        // Cleared under the lock that also takes the pieces, so whatever is handed over later
        // posts a new delivery. The signals below are emitted without the lock, because a slot
        // that reads comes back to it through consume().
        m_shared->deliveryPosted = false;
        if (!m_headSeen)
            head = m_shared->head;
        pieces = std::exchange(m_shared->pieces, {});
        done = m_shared->done;
        error = m_shared->error;
        errorString = m_shared->errorString;
        url = m_shared->url;
        m_headRefused = m_shared->headRefused;
    }
    // A delivery may still be queued when abort() has finished the reply; what it brought is
    // dropped.
    if (isFinished())
        return;
    // A slot may delete the reply or abort it, so both are checked after the signals before
    // members are used again.
    const QPointer<PackageReply> guard(this);
    if (head) {
        m_headSeen = true;
        setUrl(url);
        setAttribute(QNetworkRequest::HttpStatusCodeAttribute, head->status);
        setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, head->reason);
        for (const auto &[name, value] : std::as_const(head->headers))
            setRawHeader(name, head->header(name));
        // With any other framing the total stays -1, which downloadProgress reports as unknown.
        if (head->framing == HttpResponseHead::Framing::Length) {
            m_total = head->length;
            setHeader(QNetworkRequest::ContentLengthHeader, head->length);
        }
        // Only recorded here. errorOccurred waits until the body has come, so the reader can still
        // have the text of an error page.
        if (const NetworkError statusError = errorOfStatus(head->status); statusError != NoError)
            setError(statusError, QStringLiteral("the host answered %1 %2")
                                          .arg(head->status)
                                          .arg(QString::fromLatin1(head->reason)));
        emit metaDataChanged();
        if (!guard || isFinished())
            return;
    }
    qint64 arrived = 0;
    // All the pieces are in the list before readyRead, so one slot call can read everything that
    // arrived.
    for (QByteArray &piece : pieces) {
        arrived += piece.size();
        m_pieces.append(std::move(piece));
    }
    m_delivered += arrived;
    if (arrived > 0) {
        emit readyRead();
        if (!guard || isFinished())
            return;
        emit downloadProgress(m_delivered, m_total);
        if (!guard || isFinished())
            return;
    }
    // Checked after the pieces, so the reader is told of the last bytes before finished().
    if (!done)
        return;
    // A failed transfer replaces an error taken from the HTTP status.
    if (error != NoError) {
        setError(error, errorString);
        emit errorOccurred(error);
        if (!guard || isFinished())
            return;
    } else if (this->error() != NoError) {
        // An HTTP error status: the body came, the reply still failed.
        emit errorOccurred(this->error());
        if (!guard || isFinished())
            return;
    }
    setFinished(true);
    emit finished();
}

void PackageReply::abort()
{
    if (isFinished())
        return;
    // Only asks the connection to stop and does not wait; the destructor joins the thread.
    stopConnection();
    setError(OperationCanceledError, QStringLiteral("Operation canceled"));
    const QPointer<PackageReply> guard(this);
    emit errorOccurred(OperationCanceledError);
    if (!guard)
        return;
    // Set before finished() is emitted, so slots see isFinished() as true and a read of an emptied
    // reply gives the end.
    setFinished(true);
    emit finished();
}
