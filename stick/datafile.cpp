#include "datafile.h"

#include "stickpath.h"

#include <QDebug>
#include <QDir>
#include <QFile>

bool clearForDataFile(const QString &path)
{
    switch (pathInfo(QDir::toNativeSeparators(path).toStdWString()).kind) {
    case PathKind::Missing:
    case PathKind::File:
    // A folder there makes the write itself fail, with its reason.
    case PathKind::Folder:
    case PathKind::Unknown:
        return true;
    case PathKind::Link:
    case PathKind::Other:
        break;
    }
    qWarning().noquote() << "removing what stands in the place of" << QDir::toNativeSeparators(path)
                         << "without following it";
    // A junction, or a link to a folder on Windows, goes as a folder: the link itself.
    return QFile::remove(path) || QDir().rmdir(path);
}
