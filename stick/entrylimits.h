#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include "stickproblem.h"

// What one path on the volume an installation goes to may be: lengths in UTF-16 units on
// Windows, in bytes of the file name encoding elsewhere.
struct VolumeLimits
{
    // The longest name of one part of a path.
    qsizetype maxNameLength = 255;
    // FAT, exFAT and NTFS hold names of up to 255 UTF-16 units whatever the system reports in
    // its own units (Linux says 1530 bytes for FAT).
    qsizetype maxNameUnits = 255;
    // A whole path must be shorter: MAX_PATH on Windows (the installed program opens its
    // files without the long-path form), PATH_MAX elsewhere; both count the final zero.
#ifdef Q_OS_WIN
    qsizetype pathLengthLimit = 260;
#else
    qsizetype pathLengthLimit = 4096;
#endif
    // The largest file the file system holds; 0: none known. Only FAT sets one.
    quint64 maxFileSize = 0;

    // The limits of the volume at installRoot, whose file system QStorageInfo names
    // fileSystemType. Asks the volume: may take a moment on a slow stick.
    static VolumeLimits of(const QString &installRoot, const QByteArray &fileSystemType);
};

// The first of entryPaths (as CkZip::entryPaths gives them, entrySizes in the same order)
// that cannot be written below installRoot within limits, and why; none when every one
// fits. The extraction writes each file under a temporary name 11
// characters longer first, so that name is what must fit.
StickProblem entryBeyondLimits(const QString &installRoot, const QStringList &entryPaths, const QList<quint64> &entrySizes,
                          const VolumeLimits &limits);
