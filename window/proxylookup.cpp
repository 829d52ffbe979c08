#include "mainwindow.h"

#include <QDebug>
#include <QFutureWatcher>
#include <QNetworkAccessManager>
#include <QPromise>
#include <QThread>

#include <memory>

// The system's proxy lookup can block for seconds; Qt would make it on the GUI thread at
// the first request. It is made once here, on a thread of its own, for the download host:
// every request of the window goes there. Requests made meanwhile wait for it.
void MainWindow::startProxyLookup()
{
    if (!seams.proxyFor) {
        proxyKnown = true;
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
        networkManager->setProxy(proxy);
        proxyKnown = true;
        const QList<std::function<void()>> waiting = std::exchange(waitingForProxy, {});
        for (const std::function<void()> &send : waiting)
            send();
    });
    watcher->setFuture(promise->future());
    promise->start();

    const QUrl url(QStringLiteral("https://%1/download/").arg(seams.downloadHost));
    // Not owned by the window: a lookup still running when the window goes ends on its own.
    QThread *thread = QThread::create([promise, lookup = seams.proxyFor, url] {
        promise->addResult(lookup(url));
        promise->finish();
    });
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

void MainWindow::whenProxyKnown(std::function<void()> send)
{
    if (proxyKnown)
        send();
    else
        waitingForProxy.append(std::move(send));
}
