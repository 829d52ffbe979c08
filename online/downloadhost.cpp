#include "downloadhost.h"

#include "packagereply.h"

#include <QDebug>
#include <QFutureWatcher>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPromise>
#include <QThread>

#include <memory>
#include <utility>

DownloadHost::DownloadHost(const OnlineSeams &seams, QObject *parent)
    : QObject(parent)
    , m_manager(new QNetworkAccessManager(this))
    , m_host(seams.downloadHost)
    , m_transferTimeoutMs(seams.transferTimeoutMs)
    , m_ownCas(!seams.caCertificates.isEmpty())
{
    // Extra CAs replace the on-demand loading of the system's, so those are read here, once:
    // reading them takes a tenth of a second or more, too long to repeat per request.
    if (m_ownCas) {
        m_tlsConfiguration = QSslConfiguration::defaultConfiguration();
        m_tlsConfiguration.setCaCertificates(QSslConfiguration::systemCaCertificates() + seams.caCertificates);
    }
    startProxyLookup(seams.proxyFor);
}

DownloadHost::~DownloadHost() = default;

// The system's proxy lookup can block for seconds; Qt would make it on the GUI thread at
// the first request. It is made once here, on a thread of its own, for the download host:
// every request goes there. Requests made meanwhile wait for it.
void DownloadHost::startProxyLookup(const std::function<QNetworkProxy(const QUrl &)> &proxyFor)
{
    if (!proxyFor) {
        m_proxyKnown = true;
        return;
    }
    auto promise = std::make_shared<QPromise<QNetworkProxy>>();
    auto *watcher = new QFutureWatcher<QNetworkProxy>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        const QNetworkProxy proxy = watcher->future().resultCount() > 0 ? watcher->future().result()
                                                                       : QNetworkProxy(QNetworkProxy::NoProxy);
        watcher->deleteLater();
        qDebug().noquote() << "proxy:" << (proxy.type() == QNetworkProxy::NoProxy
                                               ? QStringLiteral("none")
                                               : QStringLiteral("%1:%2").arg(proxy.hostName()).arg(proxy.port()));
        m_manager->setProxy(proxy);
        m_proxyKnown = true;
        const QList<std::function<void()>> waiting = std::exchange(m_waiting, {});
        for (const std::function<void()> &send : waiting)
            send();
    });
    watcher->setFuture(promise->future());
    promise->start();

    const QUrl url(QStringLiteral("https://%1/download/").arg(m_host));
    // Not owned by anyone: a lookup still running when the window goes ends on its own.
    QThread *thread = QThread::create([promise, lookup = proxyFor, url] {
        promise->addResult(lookup(url));
        promise->finish();
    });
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

void DownloadHost::whenReady(std::function<void()> send)
{
    if (m_proxyKnown)
        send();
    else
        m_waiting.append(std::move(send));
}

QNetworkRequest DownloadHost::request(const QString &path) const
{
    QNetworkRequest request(
        QUrl::fromEncoded(QStringLiteral("https://%1/download/%2").arg(m_host, path).toUtf8(), QUrl::StrictMode));
    request.setTransferTimeout(m_transferTimeoutMs);
    // HTTP/1.1 even where the host offers HTTP/2: there the download's bounded read
    // buffer holds the server back (through TCP), so memory stays flat however fast the
    // network. Qt's HTTP/2 goes on receiving into memory while the window is busy.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    if (m_ownCas)
        request.setSslConfiguration(m_tlsConfiguration);
    return request;
}

QNetworkRequest DownloadHost::packageRequest(const QString &version) const
{
    const QString name = QStringLiteral("DUNO_%1.zip").arg(version);
    return request(QStringLiteral("duno/") + QString::fromLatin1(QUrl::toPercentEncoding(name)));
}

QNetworkReply *DownloadHost::get(const QNetworkRequest &request)
{
    return m_manager->get(request);
}

PackageReply *DownloadHost::getPackage(const QNetworkRequest &request)
{
    return new PackageReply(request, m_manager->proxy(), this);
}
