#include "stickseams.h"

#include "allocationunit.h"
#include "volumeidentity.h"

#include <QDir>
#include <QStorageInfo>

#include <cstdint>

QList<Volume> StickSeams::systemVolumes()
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

DriveSpace StickSeams::systemDriveSpace(const QString &installRoot)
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

QString StickSeams::systemVolumeIdentity(const QString &installRoot)
{
    return QString::fromStdString(::volumeIdentity(installRoot.toStdWString()));
}
