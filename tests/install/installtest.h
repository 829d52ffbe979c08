#pragma once

// Seams for an installation whose stick is a folder of the machine and whose download host
// is a local HTTPS server of the test's own.
#include "installerseams.h"
#include "onlinetest.h"
#include "threadedserver.h"

#include <QNetworkProxy>
#include <QUrl>

// Seams that touch nothing of the machine: no volumes, no registry drive, no launches,
// and a download host on a closed loopback port.
inline InstallerSeams isolatedSeams()
{
    InstallerSeams seams;
    seams.volumes = [] { return QList<Volume>(); };
    seams.registryFallback = [](char *) { return true; };
    seams.launch = [](const QString &, const QString &) { return false; };
    seams.driveSpace = &InstallerSeams::systemDriveSpace;
    seams.volumeIdentity = &InstallerSeams::systemVolumeIdentity;
    seams.proxyFor = [](const QUrl &) { return QNetworkProxy(QNetworkProxy::NoProxy); };
    seams.downloadHost = QStringLiteral("127.0.0.1:1");
    return seams;
}

inline Volume folderVolume(const QString &folder, const QString &label)
{
    Volume volume;
    volume.path = folder + QLatin1Char('/');
    volume.installRoot = folder;
    volume.displayName = label;
    volume.name = label;
    volume.fileSystemType = "vfat";
    return volume;
}

// Seams for an installation whose drive is folder and whose download host is server.
inline InstallerSeams serverSeams(const TestHttpsServer &server, const QString &folder)
{
    InstallerSeams seams = isolatedSeams();
    seams.volumes = [folder] { return QList<Volume>{folderVolume(folder, QStringLiteral("TAVO TEST"))}; };
    static_cast<OnlineSeams &>(seams) = onlineSeams(server);
    return seams;
}

// Seams whose download host is server, on a thread of its own, and which trust its CA.
inline void useServer(InstallerSeams *seams, ThreadedServer &server)
{
    server.call([&] {
        seams->downloadHost = server.server->hostAndPort();
        seams->caCertificates = {server.server->caCertificate()};
    });
}

