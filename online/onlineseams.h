#pragma once

#include <QList>
#include <QNetworkProxy>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <functional>

// What the network side takes from the outside world: the host, whom to trust, the proxy.
struct OnlineSeams
{
    // The proxy for requests to url. Called once, on a thread of its own: the system's
    // lookup may take seconds (automatic discovery on a network without a proxy server).
    // Empty: Qt's default proxy, looked up by nobody.
    std::function<QNetworkProxy(const QUrl &url)> proxyFor;
    QString downloadHost;                  // host or host:port
    QList<QSslCertificate> caCertificates; // trusted besides the system's CAs
    int transferTimeoutMs = 30000;         // a reply silent for this long fails
    // The pauses before the attempts that continue a package download after a drop.
    QList<int> downloadRetryDelaysMs = defaultRetryDelaysMs();

    static QNetworkProxy systemProxyFor(const QUrl &url);
    // 1, 2 and 4 s; made out of line, where GCC for Windows does not take the inlined list
    // for memory read before it is written.
    static QList<int> defaultRetryDelaysMs();
};
