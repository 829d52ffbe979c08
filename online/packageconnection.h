#pragma once

// The HTTP thread's side of a PackageReply: its connection to the host, and what the two
// threads hand each other. Only packagereply.cpp and packageconnection.cpp include it.
#include "httpresponse.h"
#include "packagereply.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QMutex>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QObject>
#include <QUrl>

#include <memory>
#include <optional>

class PackageConnection;
class QSslSocket;
class QTimer;

// What the connection's thread and the GUI thread hand each other, under the mutex.
struct PackageReply::Shared
{
    QMutex mutex;
    PackageReply *reply = nullptr;           // gone once the reply is
    PackageConnection *connection = nullptr; // gone once the connection is
    bool deliveryPosted = false;
    qint64 limit = defaultBufferSize;
    QList<QByteArray> pieces; // body bytes, in order
    qint64 queued = 0;
    QList<QByteArray> spare; // emptied pieces, kept for their memory
    bool paused = false;     // the connection waits for room
    std::optional<HttpResponseHead> head;
    QUrl url;
    bool done = false;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorString;
    bool headRefused = false;

    // Called with the mutex held.
    void postDelivery();
};

// The GET on a socket of its own, living on the reply's thread: reads the head, follows
// redirects, takes the body apart and hands it over in pieces, as far as the GUI thread
// has room for them.
class PackageConnection : public QObject
{
public:
    PackageConnection(std::shared_ptr<PackageReply::Shared> shared, const QNetworkRequest &request,
                      const QNetworkProxy &proxy);
    ~PackageConnection() override;

    // On the connection's thread, once it runs.
    void start();
    // From the GUI thread, through the event loop.
    void resume();
    void stop();

private:
    enum class Phase { Head, Body };

    void open();
    void closeSocket();
    void armTimeout();
    void sendRequest();
    // Reads what the socket holds, as far as the GUI thread has room for it.
    void pump();
    bool bodyComplete() const;
    // True once a final head has been read and the body may follow.
    bool readHead();
    void refuseHead(const QByteArray &why);
    // Adds the body bytes in chunked data to the piece; false once the chunks are broken.
    bool takeChunks(QByteArrayView data);
    // The bytes that arrived with the head belong to the body.
    void takeBodyBytes(const QByteArray &bytes);
    // Follows a redirect to HTTPS; true when it did, or failed for it.
    bool redirect(const HttpResponseHead &head);
    bool haveRoom();
    void handOver();
    void finish();
    void fail(QNetworkReply::NetworkError error, const QString &text);
    void end(QNetworkReply::NetworkError error, const QString &text);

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
    QByteArray m_piece;
    QByteArray m_raw;
    bool m_peerClosed = false;
    bool m_ended = false;
};
