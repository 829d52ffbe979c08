#pragma once

#include "releasesignature.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>

class DownloadHost;
class QNetworkReply;

// What an accepted version document offers.
struct VersionResult
{
    QString version;
    std::optional<SignedRelease> release; // with package keys only
};

// Fetches latest.json and, with package keys, checks its signature.
class VersionCheck : public QObject
{
    Q_OBJECT

public:
    enum class Failure {
        Aborted, // cancelled
        Error,   // no document
        Refused, // a document, but not one to trust
    };
    Q_ENUM(Failure)

    // Far above the few hundred bytes of a real document; a host that sends more is not ours.
    static constexpr qint64 documentLimit = 64 * 1024;

    VersionCheck(DownloadHost *host, const QList<QByteArray> &publicKeys, QObject *parent = nullptr);

    // Does nothing while a check is outstanding.
    void start();
    void cancel();
    // Sent, or waiting for the proxy lookup to be sent.
    bool isRunning() const { return m_waiting || m_reply; }
    bool owns(const QNetworkReply *reply) const { return reply && reply == m_reply; }
    // The network manager's finished, for the reply this check owns.
    void replyFinished(QNetworkReply *reply);

signals:
    void succeeded(const VersionResult &result);
    void failed(VersionCheck::Failure failure);

private:
    void send();
    void watchSize(QNetworkReply *reply);

    DownloadHost *m_host = nullptr;
    QList<QByteArray> m_publicKeys;
    QPointer<QNetworkReply> m_reply;
    bool m_waiting = false;
    bool m_cancelled = false;
    bool m_tooLarge = false;
};
