#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "cktask.h"
#include "ckzip.h"
#include "fileinuse.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryFile>
#include <QTimer>

namespace {

const char *const programPatterns[] = {"*.exe", "*.dll", "*.ico", "*.wav"};

// A FAT32 stick's usual cluster, for a drive that does not say.
constexpr quint64 assumedAllocationUnit = 32 * 1024;
// Room kept free besides the files: directory entries, the pending file's name.
constexpr quint64 roomMargin = 1024 * 1024;
constexpr quint64 megabyte = 1024 * 1024;

quint64 roundedUp(quint64 bytes, quint64 unit)
{
    return (bytes + unit - 1) / unit * unit;
}

bool canCreateFileIn(const QString &folder)
{
    QTemporaryFile probe(folder + QStringLiteral("/tavo-write-check-XXXXXX"));
    return probe.open();
}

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

// The package's directory is read on the kit's worker thread while the window goes on
// handling events. The task stands in extractTask meanwhile, so Cancel, a close and a
// restored window see the kit's stage running.
bool MainWindow::openPackage(bool *cancelled)
{
    // A close that came while the download ended lets nothing new start.
    *cancelled = closeRequested;
    if (closeRequested)
        return false;
    CkTask *task = zipArchive->OpenZipAsync(downloadFile.fileName());
    if (!task->Run()) {
        delete task;
        return false;
    }
    extractTask = task;
    // Wakes the wait below while the worker, which posts nothing, is busy.
    QTimer wake;
    wake.start(10);
    while (!task->isFinished())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // The close's cancel may have come too late for the task, not for the removal.
    *cancelled = task->statusInt() != CkTask::TASK_STATUS_COMPLETED || closeRequested;
    extractTask = nullptr;
    delete task;
    return !*cancelled && zipArchive->isOpen();
}

// What keeps the open package from being installed on the drive, in the user's words;
// empty when nothing does.
QString MainWindow::driveProblem() const
{
    // A drive letter alone ("E:") names the current folder of that drive.
    const bool driveLetter = installRoot.size() == 2 && installRoot.at(1) == QLatin1Char(':');
    const QFileInfo root(driveLetter ? installRoot + QLatin1Char('/') : installRoot);
    if (!root.exists())
        return QStringLiteral("The TAVO stick %1 cannot be found. Plug it in and click Install again.")
            .arg(installRoot);
    if (!root.isDir())
        return QStringLiteral("%1 is not a folder; the installer cannot install there.").arg(installRoot);

    const DriveSpace space = seams.driveSpace(installRoot);
    if (space.readOnly || !canCreateFileIn(installRoot))
        return QStringLiteral("The TAVO stick %1 is write-protected. Remove the protection and click Install again.")
            .arg(installRoot);

    if (space.bytesAvailable < 0)
        return QString();
    // Each file takes whole allocation units, so many small files need more than their bytes.
    const quint64 unit = space.allocationUnit > 0 ? quint64(space.allocationUnit) : assumedAllocationUnit;
    const quint64 needed = zipArchive->spaceNeeded(unit) + roomMargin;
    quint64 room = quint64(space.bytesAvailable);
    const QStringList removed = filesTheRemovalDeletes();
    for (const QString &file : removed)
        room += roundedUp(quint64(QFileInfo(file).size()), unit);
    if (room >= needed)
        return QString();
    const quint64 more = (needed - room + megabyte - 1) / megabyte;
    return QStringLiteral("The TAVO stick %1 needs %2 MB more free space. Make room on it and click Install again.")
        .arg(installRoot)
        .arg(more);
}

// Nothing is removed from a drive that cannot take the package.
bool MainWindow::driveCanTakePackage()
{
    const QString problem = driveProblem();
    if (problem.isEmpty())
        return true;
    qDebug().noquote() << "drive:" << problem;
    delete zipArchive;
    zipArchive = nullptr;
    ui->progress_label->setText(problem);
    ui->pushButton->setText(QStringLiteral("Install"));
    ui->pushButton->setEnabled(true);
    return false;
}
