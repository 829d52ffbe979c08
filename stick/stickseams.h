#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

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

// What the stick's side takes from the outside world: the volumes, the registry's drive,
// and what a volume tells of itself.
struct StickSeams
{
    std::function<QList<Volume>()> volumes;
    // Same contract as registryDriveFallback(): may overwrite buffer[0], true means no drive.
    std::function<bool(char *buffer)> registryFallback;
    std::function<DriveSpace(const QString &installRoot)> driveSpace;
    // What tells the volume at installRoot from any other that takes its place (its
    // serial number and label, or its device and file system); empty when unknown.
    std::function<QString(const QString &installRoot)> volumeIdentity;

    static QList<Volume> systemVolumes();
    static DriveSpace systemDriveSpace(const QString &installRoot);
    static QString systemVolumeIdentity(const QString &installRoot);
};
