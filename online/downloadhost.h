#pragma once

#include "onlineseams.h"

#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QString>

#include <functional>

class QNetworkAccessManager;
class QNetworkReply;
class PackageReply;
class QNetworkRequest;

// The way to the download host: the network manager, the proxy looked up off the GUI
// thread, the TLS set-up and the requests every job sends there.
class DownloadHost : public QObject
{
    Q_OBJECT

public:
    explicit DownloadHost(const OnlineSeams &seams, QObject *parent = nullptr);
    ~DownloadHost() override;

    QNetworkAccessManager *networkManager() const { return m_manager; }
    bool proxyKnown() const { return m_proxyKnown; }
    // Runs send once the proxy is known: at once, or when the lookup ends. A job that gave
    // up meanwhile finds out in send itself.
    void whenReady(std::function<void()> send);
    // A request for path below /download/; path arrives percent-encoded, so that a version
    // text cannot add segments or a query.
    QNetworkRequest request(const QString &path) const;
    // The request for the package of version, DUNO_<version>.zip.
    QNetworkRequest packageRequest(const QString &version) const;
    QNetworkReply *get(const QNetworkRequest &request);
    // The package's GET, on a connection of its own (PackageReply), through the same proxy.
    PackageReply *getPackage(const QNetworkRequest &request);

private:
    void startProxyLookup(const std::function<QNetworkProxy(const QUrl &)> &proxyFor);

    QNetworkAccessManager *m_manager = nullptr;
    QString m_host;
    int m_transferTimeoutMs = 0;
    bool m_ownCas = false;
    QSslConfiguration m_tlsConfiguration; // the system's CAs and the seams' extra ones
    bool m_proxyKnown = false;
    QList<std::function<void()>> m_waiting;
};
