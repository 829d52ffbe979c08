/*
 * Works out what a volume can hold and finds the first package entry that does not fit.
 * VolumeLimits::of() joins what the volume reports with what its file system's name implies;
 * entryBeyondLimits() then compares texts and sizes with those limits, without asking the disk.
 * Both count in the unit lengthOf() uses.
 */
#include "entrylimits.h"

#include "pendingname.h"
#include "stickpath.h"

#include <QDir>
#include <QFile>

namespace {

// What the system counts a name or a path in.
qsizetype lengthOf(const QString &text)
{
#ifdef Q_OS_WIN
    return text.size();
#else
    // In UTF-8 an "ü" counts as two here, though it is one UTF-16 unit.
    return QFile::encodeName(text).size();
#endif
}

bool isFat(const QByteArray &fileSystemType)
{
    // Linux says vfat or msdos, Windows FAT or FAT32.
    static const QList<QByteArray> fat = {"vfat", "msdos", "fat", "fat32"};
    return fat.contains(fileSystemType.toLower());
}

} // namespace

VolumeLimits VolumeLimits::of(const QString &installRoot, const QByteArray &fileSystemType)
{
    VolumeLimits limits;
    // Zero means no answer, and the default of 255 stays.
    const std::size_t longestName = ::maxNameLength(installRoot.toStdWString());
    if (longestName > 0)
        limits.maxNameLength = qsizetype(longestName);
    if (isFat(fileSystemType))
        limits.maxFileSize = 0xffffffffu; // the directory entry holds a 32-bit size
    return limits;
}

StickProblem entryBeyondLimits(const QString &installRoot, const QStringList &entryPaths, const QList<quint64> &entrySizes,
                          const VolumeLimits &limits)
{
    const QString root = installRoot.endsWith(QLatin1Char('/')) ? installRoot : installRoot + QLatin1Char('/');
    for (qsizetype i = 0; i < entryPaths.size(); ++i) {
        const bool isFolder = entryPaths.at(i).endsWith(QLatin1Char('/'));
        const QString entry = isFolder ? entryPaths.at(i).chopped(1) : entryPaths.at(i);
        // Only files pass through a temporary name; a folder gets its own at once.
        const qsizetype suffix = isFolder ? 0 : pendingname::suffixLength;
        StickProblem problem;
        problem.entry = entry;
        problem.folder = isFolder;

        const QStringList parts = entry.split(QLatin1Char('/'));
        for (qsizetype p = 0; p < parts.size(); ++p) {
            // The suffix lengthens the last part only: with 11 more characters, a file name of 244
            // fits 255 and one of 245 does not.
            const qsizetype extra = p == parts.size() - 1 ? suffix : 0;
            if (lengthOf(parts.at(p)) + extra > limits.maxNameLength
                || parts.at(p).size() + extra > limits.maxNameUnits) {
                problem.kind = StickProblem::Kind::NameTooLong;
                return problem;
            }
        }
        // The limit counts the final zero, so with 260 the longest path that passes is 259.
        if (lengthOf(root + entry) + suffix >= limits.pathLengthLimit) {
            problem.kind = StickProblem::Kind::PathTooLong;
            return problem;
        }
        // A size missing from entrySizes reads as 0 and passes.
        if (limits.maxFileSize > 0 && !isFolder && entrySizes.value(i) > limits.maxFileSize) {
            problem.kind = StickProblem::Kind::TooLargeForFat;
            return problem;
        }
    }
    return StickProblem();
}
