#pragma once

#include "testhttpsserver.h"

#include <QMetaObject>
#include <QThread>

// The test server on a thread of its own, so it goes on sending while the GUI thread is
// held in the window's own sleeps.
class ThreadedServer
{
public:
    ThreadedServer()
    {
        thread.start();
        server->moveToThread(&thread);
    }
    ~ThreadedServer()
    {
        call([this] { delete server; });
        thread.quit();
        thread.wait();
    }
    ThreadedServer(const ThreadedServer &) = delete;
    ThreadedServer &operator=(const ThreadedServer &) = delete;

    template<typename F>
    void call(F f)
    {
        QMetaObject::invokeMethod(server, f, Qt::BlockingQueuedConnection);
    }
    bool start()
    {
        bool ok = false;
        call([&] { ok = server->start(); });
        return ok;
    }
    void setRoute(const QString &path, const TestHttpsServer::Route &route)
    {
        call([&] { server->setRoute(path, route); });
    }
    QStringList requestedPaths()
    {
        QStringList paths;
        call([&] { paths = server->requestedPaths(); });
        return paths;
    }

    QThread thread;
    TestHttpsServer *server = new TestHttpsServer;
};
