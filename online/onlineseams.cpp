#include "onlineseams.h"

#include <QNetworkProxyFactory>

QNetworkProxy OnlineSeams::systemProxyFor(const QUrl &url)
{
    // The user's proxy settings, as the system gives them for this address.
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(url));
    return proxies.isEmpty() ? QNetworkProxy(QNetworkProxy::NoProxy) : proxies.first();
}

QList<int> OnlineSeams::defaultRetryDelaysMs()
{
    return {1000, 2000, 4000};
}
