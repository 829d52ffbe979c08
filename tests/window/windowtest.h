#pragma once

// What the window's tests reach: its widgets by their object names, its jobs by their
// classes, and seams for a drive folder and a local download host.
#include "mainwindow.h"
#include "versioncheck.h"

#include <QDir>
#include <QFile>
#include <QGraphicsView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

// The widgets a user sees and the tests read.
struct WindowView
{
    QPushButton *pushButton = nullptr;
    QLabel *progress_label = nullptr;
    QLabel *install_label = nullptr;
    QProgressBar *progressBar = nullptr;
    QGraphicsView *graphicsView = nullptr;
};

inline WindowView windowView(const MainWindow &w)
{
    WindowView view;
    view.pushButton = w.findChild<QPushButton *>(QStringLiteral("pushButton"));
    view.progress_label = w.findChild<QLabel *>(QStringLiteral("progress_label"));
    view.install_label = w.findChild<QLabel *>(QStringLiteral("install_label"));
    view.progressBar = w.findChild<QProgressBar *>(QStringLiteral("progressBar"));
    view.graphicsView = w.findChild<QGraphicsView *>(QStringLiteral("graphicsView"));
    Q_ASSERT(view.pushButton && view.progress_label && view.install_label && view.progressBar && view.graphicsView);
    return view;
}

// Sent, or waiting for the proxy lookup to be sent.
inline bool versionCheckOutstanding(const MainWindow &w)
{
    const auto *check = w.findChild<VersionCheck *>();
    return check && check->isRunning();
}

// The version the last accepted document offered, as the window shows it.
inline QString shownVersion(const MainWindow &w)
{
    const QString text = windowView(w).install_label->text();
    const QString prefix = QStringLiteral("Current online version: ");
    if (!text.startsWith(prefix))
        return QString();
    return text.mid(prefix.size()).section(QLatin1Char('\n'), 0, 0);
}

// Seams that touch nothing of the machine: no volumes, no registry drive, no launches,
// and a download host on a closed loopback port.
// The window's temporary folder (TempLocation) becomes folder: Unix reads TMPDIR,
// Windows reads TMP and TEMP.
inline void useTemporaryFolder(const QString &folder)
{
    qputenv("TMPDIR", QFile::encodeName(folder));
    qputenv("TMP", QDir::toNativeSeparators(folder).toLocal8Bit());
    qputenv("TEMP", QDir::toNativeSeparators(folder).toLocal8Bit());
}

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

#include "testarchive.h"
#include "testhttpsserver.h"
#include "testsigningkey.h"
#include "threadedserver.h"

#include <QCryptographicHash>

// The download tests serve random bodies.
using testarchive::randomBytes;

// Seams for a window whose drive is folder and whose download host is server.
inline InstallerSeams serverSeams(const TestHttpsServer &server, const QString &folder)
{
    InstallerSeams seams = isolatedSeams();
    seams.volumes = [folder] { return QList<Volume>{folderVolume(folder, QStringLiteral("TAVO TEST"))}; };
    seams.downloadHost = server.hostAndPort();
    seams.caCertificates = {server.caCertificate()};
    // Drops are retried after pauses of a few milliseconds instead of seconds.
    seams.downloadRetryDelaysMs = {20, 40, 80};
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

// The text a tavo-package-v2 signature covers, written out here from host/README.md.
inline QByteArray signedTextV2(qint64 serial, const QString &version, qint64 size, const QByteArray &sha256Hex)
{
    return "tavo-package-v2\nline=duno6\nserial=" + QByteArray::number(serial) + "\nversion=" + version.toUtf8()
        + "\nsize=" + QByteArray::number(size) + "\nsha256=" + sha256Hex + '\n';
}

// A version document for body signed by key as host/publish.py signs it (tavo-package-v2).
inline QByteArray signedVersionJson(const TestSigningKey &key, const QString &version, const QByteArray &body,
                                    qint64 serial, QString *errorString)
{
    const QByteArray hash = QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex();
    const QByteArray signature = key.sign(signedTextV2(serial, version, body.size(), hash), errorString);
    return QStringLiteral("{\"duno6\": {\"version\": \"%1\", \"serial\": \"%2\", \"size\": \"%3\", \"sha256\": \"%4\", "
                          "\"signature\": \"%5\"}}")
        .arg(version)
        .arg(serial)
        .arg(body.size())
        .arg(QString::fromLatin1(hash), QString::fromLatin1(signature.toBase64()))
        .toUtf8();
}

inline QByteArray versionJson(const QString &version)
{
    return QStringLiteral("{\"duno6\": {\"version\": \"%1\", \"notes\": \"x\"}, \"duno5\": {\"version\": \"5.0\"}}")
        .arg(version)
        .toUtf8();
}
