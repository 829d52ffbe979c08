/*
 * Fetches one HTTPS address on the reply's thread and passes the body to the GUI thread through
 * the state both share under its mutex. start() opens the socket; once it is encrypted the request
 * goes out, and arriving bytes or the peer's close run the pump. The pump reads the head, follows
 * redirects on a new socket, then gathers body bytes into a piece that handOver() queues. When the
 * queue is full, reading stops until resume(). Success and failure both hand over the remaining
 * bytes first and then record the result once; m_ended keeps later events from changing it.
 */
#include "packageconnection.h"

#include <QMutexLocker>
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
constexpr int maxRedirects = 8;

// The caller decides by the reply's error whether to retry, so socket errors are translated to the
// codes a network reply uses. The three TLS errors become one, and whatever is not listed becomes
// UnknownNetworkError.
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

// Creates neither timers nor socket: they must belong to the thread that later runs start().
PackageConnection::PackageConnection(std::shared_ptr<PackageReply::Shared> shared, const QNetworkRequest &request,
                                 const QNetworkProxy &proxy)
    : m_shared(std::move(shared))
    , m_request(request)
    , m_proxy(proxy)
    , m_url(request.url())
{
}

PackageConnection::~PackageConnection()
{
    // Under the mutex, so the GUI thread, while holding it, sees either a live connection or null.
    QMutexLocker lock(&m_shared->mutex);
    m_shared->connection = nullptr;
}

void PackageConnection::start()
{
    // The silence is checked a few times per timeout: a timer restarted on every read
    // costs system calls per read (under wine, round trips to its server).
    m_timeout = new QTimer(this);
    // A timeout of 30000 ms is checked every 1000 ms, one of 2000 ms every 500 ms. The silence may
    // thus be noticed up to one interval late.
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

void PackageConnection::resume()
{
    if (m_ended)
        return;
    // The clock starts afresh, or the time spent waiting for the GUI thread would count as the
    // host's silence.
    armTimeout();
    // Called directly: bytes already in the socket's buffer do not raise readyRead again.
    pump();
}

void PackageConnection::stop()
{
    // Set first, so a resume() that comes later does nothing. Unlike end(), this reports no
    // result.
    m_ended = true;
    closeSocket();
    QThread::currentThread()->quit();
}

void PackageConnection::open()
{
    // Runs again for each redirect, so whatever belongs to a single response is reset. m_redirects
    // is not, as it counts over the whole chain.
    closeSocket();
    m_phase = Phase::Head;
    m_headBytes.clear();
    m_chunked = ChunkedDecoder();
    m_bodyRead = 0;
    m_peerClosed = false;
    m_socket = new QSslSocket(this);
    m_socket->setProxy(m_proxy);
    QSslConfiguration tls = m_request.sslConfiguration();
    // Only HTTP/1.1 is offered: the request is written as text, and a host that chose HTTP/2 would
    // answer in binary frames.
    tls.setAllowedNextProtocols({QSslConfiguration::NextProtocolHttp1_1});
    m_socket->setSslConfiguration(tls);
    // The socket keeps no more than this: the rest waits in the kernel and at the host.
    m_socket->setReadBufferSize(pieceSize);
    connect(m_socket, &QSslSocket::encrypted, this, &PackageConnection::sendRequest);
    connect(m_socket, &QSslSocket::readyRead, this, &PackageConnection::pump);
    connect(m_socket, &QSslSocket::bytesWritten, this, &PackageConnection::armTimeout);
    // The socket may still hold unread bytes when the peer closes, so the pump runs once more and
    // judges the end only after they are read.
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
    armTimeout();
    const int port = m_url.port(443);
    m_socket->connectToHostEncrypted(m_url.host(), quint16(port));
}

void PackageConnection::closeSocket()
{
    if (!m_socket)
        return;
    // Disconnected before abort(), whose disconnected signal would otherwise run the pump in the
    // middle of closing. The deletion is deferred because this may run inside one of the socket's
    // own signals.
    m_socket->disconnect(this);
    m_socket->abort();
    m_socket->deleteLater();
    m_socket = nullptr;
}

void PackageConnection::armTimeout()
{
    // A transfer timeout of zero or less means no limit: the check timer is then never started.
    if (m_request.transferTimeout() <= 0 || m_ended)
        return;
    m_lastActivity.start();
    if (!m_timeout->isActive())
        m_timeout->start();
}

void PackageConnection::sendRequest()
{
    QByteArray host = m_url.host(QUrl::FullyEncoded).toLatin1();
    // QUrl gives an IPv6 host without brackets, but the Host header needs them: ::1 on port 8443
    // becomes [::1]:8443.
    if (host.contains(':'))
        host = '[' + host + ']';
    if (m_url.port(443) != 443)
        host += ':' + QByteArray::number(m_url.port());
    QByteArray target = m_url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (m_url.hasQuery())
        target += '?' + m_url.query(QUrl::FullyEncoded).toLatin1();
    // Nothing here decompresses, hence identity. Each socket serves a single response, hence
    // close.
    QByteArray message = "GET " + target + " HTTP/1.1\r\nHost: " + host
            + "\r\nUser-Agent: Mozilla/5.0\r\nAccept: */*\r\nAccept-Encoding: identity\r\nConnection: close\r\n";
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

// Leaving the loop by return means the end is settled or has to wait; leaving it by break goes on
// to the checks below for a finished body or a closed peer.
void PackageConnection::pump()
{
    while (m_socket && !m_ended) {
        if (m_phase == Phase::Head) {
            if (!readHead())
                return;
            continue;
        }
        // Asked before waiting for bytes, so a response without a body, or with a length of 0,
        // finishes at once.
        if (bodyComplete()) {
            finish();
            return;
        }
        // Asked before reading: what is not read fills the socket's limited buffer, and that slows
        // the host down.
        if (!haveRoom())
            return;
        const qint64 available = m_socket->bytesAvailable();
        if (available <= 0)
            break;
        armTimeout();
        if (m_piece.capacity() < pieceSize)
            m_piece.reserve(pieceSize);
        const HttpResponseHead &head = *m_head;
        if (head.framing == HttpResponseHead::Framing::Chunked) {
            // Decoding only removes the chunk framing, so raw bytes limited to the free room
            // cannot make the piece outgrow pieceSize.
            m_raw.resize(qsizetype(qMin<qint64>(available, pieceSize - m_piece.size())));
            const qint64 got = m_socket->read(m_raw.data(), m_raw.size());
            if (got <= 0)
                break;
            if (!takeChunks(QByteArrayView(m_raw.constData(), qsizetype(got))))
                return;
        } else {
            qint64 want = qMin<qint64>(available, pieceSize - m_piece.size());
            // Never reads past the announced length: with 1500000 announced and 1048576 read, at
            // most 451424 more are taken.
            if (head.framing == HttpResponseHead::Framing::Length)
                want = qMin(want, head.length - m_bodyRead);
            const qsizetype at = m_piece.size();
            m_piece.resize(at + qsizetype(want));
            const qint64 got = m_socket->read(m_piece.data() + at, want);
            // The piece was grown before the read and is cut back to what came; a failed read
            // returns -1 and adds nothing.
            m_piece.resize(at + qsizetype(qMax<qint64>(got, 0)));
            if (got <= 0)
                break;
            m_bodyRead += got;
        }
        // The flush timer is not restarted while it runs, so a steady trickle cannot put off the
        // handover again and again.
        if (m_piece.size() >= pieceSize)
            handOver();
        else if (!m_piece.isEmpty() && !m_flush->isActive())
            m_flush->start();
    }
    if (m_phase == Phase::Body && bodyComplete()) {
        finish();
        return;
    }
    // Only a body delimited by the close may end this way. One announced as 1000 bytes that stops
    // at 900 is a failure, so a cut package does not pass as whole.
    if (m_peerClosed && m_socket && m_socket->bytesAvailable() == 0) {
        if (m_phase == Phase::Body && m_head->framing == HttpResponseHead::Framing::UntilClose)
            finish();
        else
            fail(QNetworkReply::RemoteHostClosedError, QStringLiteral("Connection closed"));
    }
}

// Needs m_head, which is set before the phase becomes Body. An UntilClose body is never complete
// here; the pump ends it when the peer closes.
bool PackageConnection::bodyComplete() const
{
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

bool PackageConnection::readHead()
{
    for (;;) {
        const qsizetype end = responseHeadEnd(m_headBytes);
        if (end < 0) {
            // Checked before each read, so the read below asks for at least 4 bytes.
            if (m_headBytes.size() > maxResponseHeadSize) {
                refuseHead("the head is too long");
                return false;
            }
            // The head is read in what arrived; what follows it belongs to the body.
            const QByteArray more = m_socket->read(maxResponseHeadSize + 4 - m_headBytes.size());
            if (more.isEmpty()) {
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
        // Kept for the next round: after a 100 response these bytes begin the real head, otherwise
        // they begin the body.
        const QByteArray rest = m_headBytes.mid(end);
        m_headBytes = rest;
        if (head->status == 100)
            continue; // 100 Continue: the real response follows
        // By now redirect() has either opened a new socket or failed, so nothing of this response
        // is used and its head never reaches the GUI thread.
        if (redirect(*head))
            return false;
        m_head = std::move(head);
        m_headBytes.clear();
        {
            // The head is published before the first piece is queued, since the GUI side judges
            // the status before it writes any body.
            QMutexLocker lock(&m_shared->mutex);
            m_shared->head = m_head;
            m_shared->url = m_url;
            m_shared->postDelivery();
        }
        m_phase = Phase::Body;
        if (!rest.isEmpty())
            takeBodyBytes(rest);
        return !m_ended;
    }
}

void PackageConnection::refuseHead(const QByteArray &why)
{
    {
        // Set before fail() reports the end, so whoever sees the end also sees the refusal and
        // does not retry. The lock is released first because fail() takes the same mutex, which is
        // not recursive.
        QMutexLocker lock(&m_shared->mutex);
        m_shared->headRefused = true;
    }
    fail(QNetworkReply::ProtocolFailure,
         QStringLiteral("the host's response head is refused: %1").arg(QString::fromLatin1(why)));
}

bool PackageConnection::takeChunks(QByteArrayView data)
{
    const qsizetype before = m_piece.size();
    m_chunked.feed(data, &m_piece);
    // Counts decoded bytes, without the chunk framing.
    m_bodyRead += m_piece.size() - before;
    if (!m_chunked.failed())
        return true;
    fail(QNetworkReply::ProtocolFailure, QStringLiteral("the host sent a broken chunked body"));
    return false;
}

void PackageConnection::takeBodyBytes(const QByteArray &bytes)
{
    if (m_head->framing == HttpResponseHead::Framing::Chunked) {
        takeChunks(bytes);
    } else if (m_head->framing != HttpResponseHead::Framing::None) {
        qint64 take = bytes.size();
        // Nothing of the body has been read yet, so the whole length is the limit; surplus bytes
        // are dropped.
        if (m_head->framing == HttpResponseHead::Framing::Length)
            take = qMin(take, m_head->length);
        m_piece += bytes.left(qsizetype(take));
        m_bodyRead += take;
    }
    if (!m_piece.isEmpty())
        m_flush->start();
}

bool PackageConnection::redirect(const HttpResponseHead &head)
{
    const bool moved = head.status == 301 || head.status == 302 || head.status == 303 || head.status == 307
            || head.status == 308;
    const QByteArray location = head.header("Location");
    if (!moved || location.isEmpty())
        return false;
    const QUrl target = m_url.resolved(QUrl::fromEncoded(location, QUrl::StrictMode));
    if (!target.isValid() || target.scheme() != QLatin1String("https")) {
        fail(QNetworkReply::InsecureRedirectError, QStringLiteral("a redirect away from HTTPS was refused"));
        return true;
    }
    // Counted before the comparison: eight redirects are followed, the ninth fails.
    if (++m_redirects > maxRedirects) {
        fail(QNetworkReply::TooManyRedirectsError, QStringLiteral("too many redirects"));
        return true;
    }
    m_url = target;
    open();
    return true;
}

bool PackageConnection::haveRoom()
{
    // The check and the paused flag share one lock, so the GUI thread cannot make room unnoticed
    // in between. The piece being filled is not counted, so the queue may pass the limit by almost
    // one piece.
    QMutexLocker lock(&m_shared->mutex);
    if (m_shared->queued < m_shared->limit)
        return true;
    // Waits for the GUI thread to take what is there; it says so through resume().
    m_shared->paused = true;
    m_timeout->stop();
    return false;
}

void PackageConnection::handOver()
{
    m_flush->stop();
    QMutexLocker lock(&m_shared->mutex);
    if (!m_piece.isEmpty()) {
        m_shared->queued += m_piece.size();
        m_shared->pieces.append(std::exchange(m_piece, QByteArray()));
        // The longest emptied first: a reader may still share the latest one.
        if (!m_shared->spare.isEmpty()) {
            m_piece = m_shared->spare.takeFirst();
            // Unlike clear(), resize(0) keeps the allocated memory for the next bytes.
            m_piece.resize(0);
        }
    }
    m_shared->postDelivery();
}

void PackageConnection::finish()
{
    if (m_ended)
        return;
    handOver();
    end(QNetworkReply::NoError, QString());
}

void PackageConnection::fail(QNetworkReply::NetworkError error, const QString &text)
{
    if (m_ended)
        return;
    // Bytes that came before the failure are still delivered, so a later ranged request can
    // continue after them.
    handOver();
    end(error, text);
}

void PackageConnection::end(QNetworkReply::NetworkError error, const QString &text)
{
    m_ended = true;
    m_timeout->stop();
    m_flush->stop();
    closeSocket();
    // The result is set under one lock, so a reader that sees done also sees its error and text.
    // The thread runs on until stop().
    QMutexLocker lock(&m_shared->mutex);
    m_shared->done = true;
    m_shared->error = error;
    m_shared->errorString = text;
    m_shared->postDelivery();
}
