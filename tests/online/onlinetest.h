#pragma once

// What the network side's tests hand in: a local download host and its CA, and release keys.
#include "onlineseams.h"
#include "releasedocuments.h"
#include "releaseseams.h"
#include "testhttpsserver.h"

struct OnlineTestSeams : OnlineSeams, ReleaseSeams
{
};

// Seams whose download host is server, reached without a proxy, trusting its CA.
inline OnlineTestSeams onlineSeams(const TestHttpsServer &server)
{
    OnlineTestSeams seams;
    seams.proxyFor = [](const QUrl &) { return QNetworkProxy(QNetworkProxy::NoProxy); };
    seams.downloadHost = server.hostAndPort();
    seams.caCertificates = {server.caCertificate()};
    // Drops are retried after pauses of a few milliseconds instead of seconds.
    seams.downloadRetryDelaysMs = {20, 40, 80};
    return seams;
}
