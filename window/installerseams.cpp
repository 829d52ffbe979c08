#include "installerseams.h"

#include "buildconstants.h"
#include "allocationunit.h"
#include "launch.h"
#include "registrylookup.h"
#include "volumeidentity.h"
#include "releasesignature.h"

#include <QDir>
#include <QNetworkProxyFactory>
#include <QStorageInfo>

QList<Volume> InstallerSeams::systemVolumes()
{
    QList<Volume> volumes;
#ifdef Q_OS_WIN
    const QFileInfoList drives = QDir::drives();
    for (const QFileInfo &drive : drives) {
        const QStorageInfo storage(drive.path());
        Volume volume;
        volume.path = drive.absoluteFilePath();
        volume.installRoot = drive.path().left(2);
#else
    const QList<QStorageInfo> mounted = QStorageInfo::mountedVolumes();
    for (const QStorageInfo &storage : mounted) {
        Volume volume;
        volume.path = storage.rootPath();
        volume.installRoot = storage.rootPath();
        while (volume.installRoot.size() > 1 && volume.installRoot.endsWith(QLatin1Char('/')))
            volume.installRoot.chop(1);
#endif
        volume.displayName = storage.displayName();
        volume.name = storage.name();
        volume.fileSystemType = storage.fileSystemType();
        volume.readOnly = storage.isReadOnly();
        volumes.append(volume);
    }
    return volumes;
}

DriveSpace InstallerSeams::systemDriveSpace(const QString &installRoot)
{
    const QStorageInfo storage(installRoot + QLatin1Char('/'));
    DriveSpace space;
    if (!storage.isValid())
        return space;
    space.bytesAvailable = storage.bytesAvailable();
    space.allocationUnit = storage.blockSize();
    space.readOnly = storage.isReadOnly();
    space.fileSystemType = storage.fileSystemType();
    // Qt does not always know it on Windows (nor under wine); the volume does.
    if (space.allocationUnit <= 0) {
        const std::uint64_t unit = allocationUnit(installRoot.toStdWString());
        space.allocationUnit = unit > 0 ? qint64(unit) : -1;
    }
    return space;
}

QString InstallerSeams::systemVolumeIdentity(const QString &installRoot)
{
    return QString::fromStdString(::volumeIdentity(installRoot.toStdWString()));
}

QNetworkProxy InstallerSeams::systemProxyFor(const QUrl &url)
{
    // The user's proxy settings, as the system gives them for this address.
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(url));
    return proxies.isEmpty() ? QNetworkProxy(QNetworkProxy::NoProxy) : proxies.first();
}

InstallerSeams InstallerSeams::system()
{
    InstallerSeams seams;
    seams.volumes = &InstallerSeams::systemVolumes;
    seams.registryFallback = [](char *buffer) { return registryDriveFallback(buffer); };
    seams.driveSpace = &InstallerSeams::systemDriveSpace;
    seams.volumeIdentity = &InstallerSeams::systemVolumeIdentity;
    seams.proxyFor = &InstallerSeams::systemProxyFor;
    seams.launch = [](const QString &program, const QString &workingDirectory) {
        return startProgram(program.toStdWString(), workingDirectory.toStdWString());
    };
    seams.downloadHost = QString::fromUtf8(BuildConstants::downloadHost);
    seams.caCertificates = QSslCertificate::fromData(QByteArray(BuildConstants::extraCaPem), QSsl::Pem);
    // Empty when not compiled in; CMake has checked that each is the base64 of 32 bytes.
    seams.packagePublicKeys = parsePublicKeys(QByteArray(BuildConstants::packagePublicKeys));
    return seams;
}
