#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkProxy>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <functional>

// One mounted volume as the drive search sees it.
struct Volume
{
    QString path;        // as the system lists it: "E:/" on Windows, a mount point elsewhere
    QString installRoot; // what installRoot becomes: "E:", or the mount point without a trailing '/'
    QString displayName;
    QString name;        // volume label
    QByteArray fileSystemType;
    bool readOnly = false;
};

// What the volume holding an install root offers, as far as it can be learnt.
struct DriveSpace
{
    qint64 bytesAvailable = -1; // free to this user; -1: unknown
    qint64 allocationUnit = -1; // bytes a file's space is counted in; -1: unknown
    bool readOnly = false;
    QByteArray fileSystemType; // as QStorageInfo names it ("vfat", "FAT32", "NTFS"...); empty: unknown
};

// Everything the window takes from the outside world. The program uses system();
// tests hand in their own volumes, registry answer, launcher and download host.
struct InstallerSeams
{
    std::function<QList<Volume>()> volumes;
    // Same contract as registryDriveFallback(): may overwrite buffer[0], true means no drive.
    std::function<bool(char *buffer)> registryFallback;
    // Starts program in workingDirectory; false when it could not be started.
    std::function<bool(const QString &program, const QString &workingDirectory)> launch;
    std::function<DriveSpace(const QString &installRoot)> driveSpace;
    // What tells the volume at installRoot from any other that takes its place (its
    // serial number and label, or its device and file system); empty when unknown.
    std::function<QString(const QString &installRoot)> volumeIdentity;
    // The proxy for requests to url. Called once, on a thread of its own: the system's
    // lookup may take seconds (automatic discovery on a network without a proxy server).
    // Empty: Qt's default proxy, looked up by nobody.
    std::function<QNetworkProxy(const QUrl &url)> proxyFor;
    QString downloadHost;                  // host or host:port
    QList<QSslCertificate> caCertificates; // trusted besides the system's CAs
    int transferTimeoutMs = 30000;         // a reply silent for this long fails
    // The pauses before the attempts that continue a package download after a drop.
    QList<int> downloadRetryDelaysMs = {1000, 2000, 4000};
    // The 32 bytes of each Ed25519 key that may sign the version document (two while the
    // publisher changes keys); none: the document's signature and the package's size and
    // hash are not checked.
    QList<QByteArray> packagePublicKeys;
    // INI file that keeps the highest release serial seen per host; empty: the user's
    // settings of the application.
    QString settingsFile;

    static InstallerSeams system();
    static QList<Volume> systemVolumes();
    static DriveSpace systemDriveSpace(const QString &installRoot);
    static QString systemVolumeIdentity(const QString &installRoot);
    static QNetworkProxy systemProxyFor(const QUrl &url);
};
