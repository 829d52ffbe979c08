#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "fileinuse.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>

namespace {

const char *const programPatterns[] = {"*.exe", "*.dll", "*.ico", "*.wav"};

void addFilesBelow(const QString &folder, QStringList *files)
{
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files->append(it.next());
}

} // namespace

QStringList MainWindow::removalNameFilters()
{
    QStringList filters;
    for (const char *pattern : programPatterns)
        filters.append(QLatin1String(pattern));
    return filters;
}

// In the order the removal deletes them.
QStringList MainWindow::removalRuntimeFolders()
{
    return {QStringLiteral("audio"), QStringLiteral("mediaservice"), QStringLiteral("platforms"),
            QStringLiteral("multimedia"), QStringLiteral("tls"), QStringLiteral("translations")};
}

// The same files the removal deletes, found without deleting any.
QStringList MainWindow::filesTheRemovalDeletes() const
{
    QStringList files;
    QDir dir(installRoot);
    if (QFileInfo(dir.filePath(QStringLiteral("Autorun.inf"))).isFile())
        files.append(dir.filePath(QStringLiteral("Autorun.inf")));
    if (!dir.cd(QStringLiteral("Windows")) || !dir.exists())
        return files;
    const QStringList entries = dir.entryList(removalNameFilters());
    for (const QString &name : entries) {
        if (QFileInfo(dir.filePath(name)).isFile())
            files.append(dir.filePath(name));
    }
    const QStringList folders = removalRuntimeFolders();
    for (const QString &folder : folders)
        addFilesBelow(dir.filePath(folder), &files);
    if (dir.cd(QStringLiteral("../OSX/TavoLive.app/")))
        addFilesBelow(dir.path(), &files);
    return files;
}

// A running TAVO Studio holds its files on Windows: the removal would stop half-way and
// the extraction could not replace them, so nothing is removed while any is held.
bool MainWindow::installationInUse() const
{
    const QStringList files = filesTheRemovalDeletes();
    for (const QString &file : files) {
        if (fileInUse(QDir::toNativeSeparators(file).toStdWString())) {
            qDebug() << "in use:" << file;
            return true;
        }
    }
    return false;
}

// The installer's own files may carry the read-only attribute (an Autorun.inf often
// does); without it they are deleted like the others. The user's files are not touched.
void MainWindow::removeInstallerFile(QDir &dir, const QString &name)
{
    const QString path = dir.filePath(name);
    const QFile::Permissions permissions = QFile::permissions(path);
    if (permissions && !(permissions & QFile::WriteOwner))
        QFile::setPermissions(path, permissions | QFile::WriteOwner);
    dir.remove(name);
}
