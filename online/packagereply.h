#pragma once

#include <QList>
#include <QNetworkProxy>
#include <QNetworkReply>

#include <memory>

class QThread;

// A GET of the package on a connection and a thread of its own, read as any other reply.
// The network manager hands every few kilobytes of a body across to the GUI thread and
// wakes it for each, which on a fast line costs more than the TLS; here the body comes
// across in large pieces, with at most one wake-up on its way, while the GUI thread writes
// and hashes the piece before. What waits for the GUI thread is bounded: past it the
// connection is not read, so the host waits (through TCP) instead of memory growing.
//
// It asks for the body as it is (no content coding) over HTTP/1.1, follows HTTPS
// redirects, goes through the given proxy, verifies the host's certificate as the
// request's TLS configuration says, and gives up after the request's transfer timeout
// without a byte, as the network manager does.
class PackageReply : public QNetworkReply
{
    Q_OBJECT

public:
    PackageReply(const QNetworkRequest &request, const QNetworkProxy &proxy, QObject *parent = nullptr);
    ~PackageReply() override;

    void abort() override;
    qint64 bytesAvailable() const override;
    bool isSequential() const override { return true; }
    void setReadBufferSize(qint64 size) override;

    // The bytes read() would give next, in the piece that holds them, shared rather than
    // copied: a reader writes them elsewhere, or hands them on to another thread, without a
    // copy of its own; skip() then lets them go.
    struct Piece
    {
        QByteArray shared;
        qsizetype from = 0;
        QByteArrayView bytes() const { return QByteArrayView(shared).sliced(from); }
    };
    Piece nextPiece() const;

    // The host's head was refused (its body could be read more than one way, or not as
    // the package's bytes); errorString() says why. Asking again would get the same.
    bool headRefused() const { return m_headRefused; }

    // What may wait for the GUI thread at most, unless setReadBufferSize asks for more.
    static constexpr qint64 defaultBufferSize = 2 * 1024 * 1024;

    struct Shared;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *, qint64) override { return -1; }
    qint64 skipData(qint64 maxSize) override;

private:
    void deliver();
    qint64 consume(qint64 maxSize, char *copyTo);
    void stopConnection();

    std::shared_ptr<Shared> m_shared;
    QThread *m_thread = nullptr;
    QList<QByteArray> m_pieces; // taken over from the connection, not read yet
    qsizetype m_pieceOffset = 0;
    qint64 m_delivered = 0;
    qint64 m_total = -1;
    bool m_headSeen = false;
    bool m_headRefused = false;
};
