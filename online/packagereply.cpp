/*
 * Carries the body of a GET from a connection on a worker thread to a reply read on its own
 * thread, through one mutex-guarded Shared. A queued deliver() takes over the head, the waiting
 * pieces and the end, then emits the usual reply signals with the mutex released. Reads take bytes
 * off those pieces and return emptied ones to Shared, which also wakes a paused connection. The
 * destructor detaches the reply from Shared first, then waits for the thread.
 */
#include "packagereply.h"

#include "packageconnection.h"

#include <QMutexLocker>
#include <QPointer>
#include <QThread>

#include <utility>

namespace {

// Named statuses come first, then the ranges: 502 becomes UnknownServerError, 429
// UnknownContentError, and 206 or any redirect NoError.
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

} // namespace

// Run this with the mutex held, since deliver() and the destructor change both fields under it.
// While one call is queued no second is posted; that call picks up whatever is added meanwhile.
void PackageReply::Shared::postDelivery()
{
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
    // Unbuffered, so QIODevice reads nothing ahead into a buffer of its own, where nextPiece()
    // would not see it.
    QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    m_shared->reply = this;

    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("package download"));
    // No parent, because an object with a parent cannot be moved to another thread.
    auto *connection = new PackageConnection(m_shared, request, proxy);
    m_shared->connection = connection;
    connection->moveToThread(m_thread);
    connect(m_thread, &QThread::started, connection, [connection] { connection->start(); });
    connect(m_thread, &QThread::finished, connection, &QObject::deleteLater);
    m_thread->start();
}

PackageReply::~PackageReply()
{
    {
        // Once reply is null, the connection's thread posts nothing more to this object. The lock
        // is let go before stopConnection(), which takes the same mutex and would otherwise
        // deadlock.
        QMutexLocker lock(&m_shared->mutex);
        m_shared->reply = nullptr;
    }
    stopConnection();
    // A QThread must not be deleted while it still runs, so this blocks until its event loop has
    // ended.
    m_thread->wait();
    delete m_thread;
}

// Only asks, without waiting. The destructor asks again after an abort(), so stop() can be queued
// twice.
void PackageReply::stopConnection()
{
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
    // A smaller size never lowers the limit: 1 MiB, or 0, still leaves 2 MiB.
    m_shared->limit = qMax(size, defaultBufferSize);
}

qint64 PackageReply::bytesAvailable() const
{
    // The first piece may be partly read: with pieces of 100 and 50 bytes and an offset of 30, 120
    // are left.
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
    // Nothing to read is 0 while more may come, and -1, the end, only once the reply is finished.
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
    while (taken < maxSize && !m_pieces.isEmpty()) {
        const QByteArray &piece = m_pieces.first();
        // With pieces of 100 and 50 bytes, an offset of 30 and maxSize 100, this takes 70, drops
        // the first piece, then takes 30 of the second and leaves the offset at 30.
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
    if (!emptied.isEmpty()) {
        QMutexLocker lock(&m_shared->mutex);
        for (QByteArray &piece : emptied) {
            // Whole pieces are counted, so a partly read one fills its room until its last byte is
            // taken. The size is read before the move below empties the piece.
            m_shared->queued -= piece.size();
            if (m_shared->spare.size() < 4)
                m_shared->spare.append(std::move(piece));
        }
        // The connection waited for room: there is room again.
        if (m_shared->paused && m_shared->queued < m_shared->limit) {
            // Cleared under the lock, so further reads queue no second resume() for the same
            // pause.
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
        // Cleared under the same lock that takes the pieces: what the connection adds afterwards
        // posts a new call and is not left lying.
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
    // A call queued before abort() can still arrive; its pieces are dropped.
    if (isFinished())
        return;
    // Any slot may delete or abort the reply, so both are checked after each signal before a
    // member is touched again.
    const QPointer<PackageReply> guard(this);
    if (head) {
        m_headSeen = true;
        setUrl(url);
        setAttribute(QNetworkRequest::HttpStatusCodeAttribute, head->status);
        setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, head->reason);
        for (const auto &[name, value] : std::as_const(head->headers))
            setRawHeader(name, head->header(name));
        if (head->framing == HttpResponseHead::Framing::Length) {
            m_total = head->length;
            setHeader(QNetworkRequest::ContentLengthHeader, head->length);
        }
        // Only recorded here; errorOccurred waits for the end, so the body of an error answer can
        // still be read.
        if (const NetworkError statusError = errorOfStatus(head->status); statusError != NoError)
            setError(statusError, QStringLiteral("the host answered %1 %2")
                                          .arg(head->status)
                                          .arg(QString::fromLatin1(head->reason)));
        emit metaDataChanged();
        if (!guard || isFinished())
            return;
    }
    qint64 arrived = 0;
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
    if (!done)
        return;
    if (error != NoError) {
        // A failure of the transfer replaces an error set from the status.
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
    // Set before the signal, so slots of finished() see isFinished() and read -1 once the pieces
    // are used up.
    setFinished(true);
    emit finished();
}

// Directly connected slots of finished() run before this returns, while the thread may still be
// winding down. Pieces already delivered stay readable.
void PackageReply::abort()
{
    if (isFinished())
        return;
    stopConnection();
    setError(OperationCanceledError, QStringLiteral("Operation canceled"));
    const QPointer<PackageReply> guard(this);
    emit errorOccurred(OperationCanceledError);
    if (!guard)
        return;
    setFinished(true);
    emit finished();
}
