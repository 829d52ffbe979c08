#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>
#include <QUrl>

class QTcpServer;

// A small HTTPS/1.1 server on 127.0.0.1 for network tests. It lives in the thread
// that creates it and works through that thread's event loop, so tests drive it with
// QSignalSpy and QTRY_*. Every response ends with "Connection: close"; only GET is
// served. Its certificate is signed by a test CA made at run time (caCertificate()).
class TestHttpsServer : public QObject
{
    Q_OBJECT

public:
    // How one path answers.
    struct Route
    {
        enum class Kind {
            Complete, // status, Content-Length and the whole body
            Chunked,  // Transfer-Encoding: chunked, no Content-Length
            Slow,     // Content-Length, then pieceSize bytes every intervalMs
            Stall,    // Content-Length, cutAfter bytes, then silence with the connection open
            Drop,     // Content-Length, cutAfter bytes, then the connection is aborted
            Redirect, // status (302) with a Location header and an empty body
            Endless,  // no Content-Length, the body sent again and again until the client goes
        };

        Kind kind = Kind::Complete;
        int status = 200;
        QByteArray body;
        QByteArray contentType = "application/octet-stream";
        QByteArray location;
        qsizetype pieceSize = 0;
        int intervalMs = 0;
        qsizetype cutAfter = 0;
        bool held = false; // the response waits for releaseHeld()
        bool noLength = false; // no Content-Length: the body ends when the connection does
        // Validators sent with the body; a Range request whose If-Range matches neither
        // gets the whole body.
        QByteArray etag;
        QByteArray lastModified;
        // "Range: bytes=N-" is answered with 206 and the rest from N, "bytes=A-B" with 206
        // and A through B (through the end where B lies past it), either with 416 when it
        // starts past the end.
        bool ranges = false;
        // Every ranged request is refused with 416, whatever it asks for.
        bool refuseRanges = false;
        // Where the successive responses on this path are cut, as offsets into the body:
        // the first response is aborted at cuts[0], the second at cuts[1], and so on;
        // later ones run to the end. A cut at or before where a response starts (0, say)
        // leaves that response whole.
        QList<qsizetype> cuts;

        // How a host that gets ranges wrong answers a ranged request it would serve.
        enum class RangeFault {
            None,         // as asked
            WholeBody,    // 200 and the whole body, Accept-Ranges all the same
            OtherBytes,   // 206 for as many bytes one later (one earlier at the end), named so
            OpenEnded,    // 206 from the start asked through the end, as if "bytes=A-"
            ShiftedBytes, // 206 with the Content-Range asked, but each byte the next one's
            Deflated,     // 206 with the Content-Range asked, its bytes coded as "deflate" (zlib)
            Overlong,     // 206 with the Content-Range asked and no Content-Length, then 64 bytes more
            // 206 and all the bytes asked in chunks, then the connection cut without a TLS close
            // before the last (empty) chunk: a body that is whole, in a transfer that broke
            ChunksCutBeforeTheEnd,
            // 206 and all the bytes asked, no Content-Length, then silence with the connection open
            SilentAfterTheRange,
        };
        // The fault of each successive response on this path that serves a range, counted
        // as cuts count them (every response on the path); later ones keep the last listed.
        QList<RangeFault> rangeFaults;

        static Route reply(int status, const QByteArray &body,
                           const QByteArray &contentType = "application/octet-stream");
        static Route chunked(const QByteArray &body, qsizetype chunkSize = 16 * 1024);
        static Route slow(const QByteArray &body, qsizetype bytesPerTick, int intervalMs);
        static Route stall(const QByteArray &body, qsizetype bytesBeforeStall);
        static Route drop(const QByteArray &body, qsizetype bytesBeforeDrop);
        static Route redirect(const QByteArray &location, int status = 302);
        static Route endless(const QByteArray &body);
        // A body served with an ETag and ranges, cut at the given offsets in turn.
        static Route resumable(const QByteArray &body, const QByteArray &etag,
                               const QList<qsizetype> &cuts = {});
        // The same answer without a Content-Length header (Complete and Slow).
        Route withoutLength() const;
        // The same answer, started only when the test calls releaseHeld(): lets a test
        // keep one request outstanding while it does something else.
        Route heldBack() const;
    };

    explicit TestHttpsServer(QObject *parent = nullptr);
    ~TestHttpsServer() override;

    // Listens on 127.0.0.1 at a free port, closing any earlier listener first. With
    // foreignCertificate the server presents a certificate of an unrelated CA, so a
    // client that trusts only caCertificate() fails the handshake.
    bool start(bool foreignCertificate = false);
    // Stops listening and drops every open connection.
    void close();
    bool isListening() const;

    quint16 port() const;
    QString hostAndPort() const;                      // "127.0.0.1:PORT"
    QUrl url(const QString &encodedPath) const;       // https://127.0.0.1:PORT + path
    QSslCertificate caCertificate() const;            // the CA clients must trust
    QString errorString() const;

    // path is compared with the request target exactly as sent (percent-encoding
    // included). Unknown paths answer 404 with an empty body.
    void setRoute(const QString &path, const Route &route);
    void clearRoutes();
    // Starts the responses of held routes that are waiting now; later requests to a
    // held route wait again.
    void releaseHeld();

    // Request targets in the order received, as sent.
    QStringList requestedPaths() const;
    // A header of the request at index (in requestedPaths() order); empty if it had none.
    QByteArray requestHeader(qsizetype index, const QByteArray &name) const;
    // That header of every request in turn (empty for one without), e.g. the Range asked.
    QByteArrayList requestHeaders(const QByteArray &name) const;
    // The most response data ever waiting in one connection's socket buffers; large
    // bodies are written in pieces, so this stays far below their size.
    qint64 maxQueuedBytes() const;

signals:
    void requestReceived(const QString &path);

private:
    class Connection;
    friend class Connection;

    void acceptConnection(qintptr socketDescriptor);
    void noteQueued(qint64 bytes);

    QTcpServer *m_listener = nullptr;
    QSslConfiguration m_tlsConfiguration;
    QSslCertificate m_caCertificate;
    QString m_errorString;
    QHash<QString, Route> m_routes;
    QStringList m_requestedPaths;
    QList<QHash<QByteArray, QByteArray>> m_requestHeaders; // names in lower case
    QHash<QString, int> m_responsesStarted;
    QList<QPointer<Connection>> m_connections;
    qint64 m_maxQueuedBytes = 0;
};

Q_DECLARE_METATYPE(TestHttpsServer::Route)
