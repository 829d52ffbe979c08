#include "previousinstallation.h"

#include "fileinuse.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>
#include <QThread>

#include <memory>

namespace {

const char *const programPatterns[] = {"*.exe", "*.dll", "*.ico", "*.wav"};

// A FAT32 stick's usual cluster, for a drive that does not say.
constexpr quint64 assumedAllocationUnit = 32 * 1024;
// Room kept free besides the files: directory entries, the pending file's name.
constexpr quint64 roomMargin = 1024 * 1024;
constexpr quint64 megabyte = 1024 * 1024;

// What the package takes on the drive, with the room kept free, counted in its units.
quint64 bytesNeeded(const std::function<quint64(quint64)> &spaceNeeded, const DriveSpace &space, quint64 *unit)
{
    *unit = space.allocationUnit > 0 ? quint64(space.allocationUnit) : assumedAllocationUnit;
    return spaceNeeded(*unit) + roomMargin;
}

quint64 roundedUp(quint64 bytes, quint64 unit)
{
    return (bytes + unit - 1) / unit * unit;
}

bool canCreateFileIn(const QString &folder)
{
    QTemporaryFile probe(folder + QStringLiteral("/tavo-write-check-XXXXXX"));
    return probe.open();
}

// A symbolic link, or on Windows a junction or another reparse point: it leads out of the
// installation, to what may be anyone's files.
bool isLink(const QString &path)
{
    const QFileInfo info(path);
    return info.isSymLink() || info.isJunction() || info.isShortcut();
}

// A link among the installation's folders is removed as the link itself; true when path
// was one.
bool removedAsLink(const QString &path)
{
    if (!isLink(path))
        return false;
    qDebug() << "removing the link" << path << "without following it";
    if (!QFile::remove(path))
        QDir().rmdir(path); // a junction is removed as a folder
    return true;
}

// The files below folder, and below its folders, never through a link.
void addFilesBelow(const QString &folder, QStringList *files)
{
    if (isLink(folder))
        return;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files->append(it.next());
}

} // namespace

PreviousInstallation::PreviousInstallation(const QString &installRoot, QObject *parent)
    : QObject(parent)
    , m_installRoot(installRoot)
{
}

QStringList PreviousInstallation::nameFilters()
{
    QStringList filters;
    for (const char *pattern : programPatterns)
        filters.append(QLatin1String(pattern));
    return filters;
}

// In the order the removal deletes them.
QStringList PreviousInstallation::runtimeFolders()
{
    return {QStringLiteral("audio"), QStringLiteral("mediaservice"), QStringLiteral("platforms"),
            QStringLiteral("multimedia"), QStringLiteral("tls"), QStringLiteral("translations")};
}

QStringList PreviousInstallation::files() const
{
    QStringList files;
    QDir dir(m_installRoot);
    if (QFileInfo(dir.filePath(QStringLiteral("Autorun.inf"))).isFile())
        files.append(dir.filePath(QStringLiteral("Autorun.inf")));
    if (isLink(dir.filePath(QStringLiteral("Windows"))) || !dir.cd(QStringLiteral("Windows")) || !dir.exists())
        return files;
    const QStringList entries = dir.entryList(nameFilters());
    for (const QString &name : entries) {
        if (QFileInfo(dir.filePath(name)).isFile())
            files.append(dir.filePath(name));
    }
    const QStringList folders = runtimeFolders();
    for (const QString &folder : folders)
        addFilesBelow(dir.filePath(folder), &files);
    if (!isLink(dir.filePath(QStringLiteral("../OSX"))) && dir.cd(QStringLiteral("../OSX/TavoLive.app/")))
        addFilesBelow(dir.path(), &files);
    return files;
}

QString PreviousInstallation::driveProblem(const std::function<quint64(quint64)> &spaceNeeded,
                                           const std::function<DriveSpace(const QString &)> &driveSpace) const
{
    // A drive letter alone ("E:") names the current folder of that drive.
    const bool driveLetter = m_installRoot.size() == 2 && m_installRoot.at(1) == QLatin1Char(':');
    const QFileInfo root(driveLetter ? m_installRoot + QLatin1Char('/') : m_installRoot);
    if (!root.exists())
        return QStringLiteral("The TAVO stick %1 cannot be found. Plug it in and click Install again.").arg(m_installRoot);
    if (!root.isDir())
        return QStringLiteral("%1 is not a folder; the installer cannot install there.").arg(m_installRoot);

    const DriveSpace space = driveSpace(m_installRoot);
    if (space.readOnly || !canCreateFileIn(m_installRoot))
        return QStringLiteral("The TAVO stick %1 is write-protected. Remove the protection and click Install again.")
            .arg(m_installRoot);

    if (space.bytesAvailable < 0)
        return QString();
    // Each file takes whole allocation units, so many small files need more than their bytes.
    quint64 unit = 0;
    const quint64 needed = bytesNeeded(spaceNeeded, space, &unit);
    quint64 room = quint64(space.bytesAvailable);
    const QStringList removed = files();
    for (const QString &file : removed)
        room += roundedUp(quint64(QFileInfo(file).size()), unit);
    if (room >= needed)
        return QString();
    const quint64 more = (needed - room + megabyte - 1) / megabyte;
    return QStringLiteral("The TAVO stick %1 needs %2 MB more free space. Make room on it and click Install again.")
        .arg(m_installRoot)
        .arg(more);
}

void PreviousInstallation::cancel()
{
    if (m_running)
        m_cancelAsked = true;
}

PreviousInstallation::Result PreviousInstallation::remove()
{
    m_running = true;
    m_cancelAsked = false;
    // Events are handled between deletions so a Cancel click is seen; the removal stays
    // running until it returns, whatever the click asked.
    const auto processEvents = [] { QCoreApplication::processEvents(); };
    const auto ended = [this](Result result) {
        m_running = false;
        m_cancelAsked = false;
        return result;
    };

    QDir dir(m_installRoot);
    removeInstallerFile(dir, QStringLiteral("Autorun.inf"));

    // A Windows folder that is a link is not entered: what it leads to is not the stick's.
    const bool inWindows = !isLink(dir.filePath(QStringLiteral("Windows"))) && dir.cd(QStringLiteral("Windows"))
            && dir.exists();
    if (inWindows) {
        emit statusChanged(QStringLiteral("Uninstalling Windows files..."));
        emit progressChanged(0);
        QThread::msleep(40);
        processEvents();

        const QStringList entries = dir.entryList(nameFilters());
        const int n = int(entries.size());
        for (int i = 0; i < n; ++i) {
            qDebug() << "deleting" << entries.at(i);
            removeInstallerFile(dir, entries.at(i));
            emit progressChanged(i * 100 / (n + 5));
            processEvents();
            if (m_cancelAsked)
                return ended(Result::Cancelled);
        }

        const QStringList subfolders = runtimeFolders();
        for (int k = 1; k <= 6; ++k) {
            if (k >= 2)
                emit progressChanged((n * 100 + (k - 2) * 100) / (n + 5));
            if (!removedAsLink(dir.filePath(subfolders.at(k - 1))) && dir.cd(subfolders.at(k - 1))) {
                removeFolderResponsively(dir);
                dir.cd(QStringLiteral("../"));
            }
            processEvents();
            if (m_cancelAsked)
                return ended(Result::Cancelled);
        }
        emit progressChanged((n * 100 + 500) / (n + 5));
    }

    processEvents();
    if (m_cancelAsked)
        return ended(Result::Cancelled);

    // The bundle is reached from the Windows folder only: from the drive root the ".."
    // would climb out of the drive wherever the drive is a mounted folder.
    const bool bundle = inWindows && !isLink(dir.filePath(QStringLiteral("../OSX")))
            && !removedAsLink(dir.filePath(QStringLiteral("../OSX/TavoLive.app")));
    if (bundle && dir.cd(QStringLiteral("../OSX/TavoLive.app/"))) {
        emit statusChanged(QStringLiteral("Uninstalling macOS files..."));
        emit progressChanged(0);
        QThread::msleep(40);
        processEvents();
        if (m_cancelAsked)
            return ended(Result::Cancelled);

        qDebug() << "deleting OSX app";
        removeFolderResponsively(dir);
        emit progressChanged(100);
        dir.cd(QStringLiteral("../"));
    }

    processEvents();
    if (m_cancelAsked)
        return ended(Result::Cancelled);
    return ended(Result::Removed);
}

// The installer's own files may carry the read-only attribute (an Autorun.inf often
// does); without it they are deleted like the others. The user's files are not touched.
void PreviousInstallation::removeInstallerFile(QDir &dir, const QString &name)
{
    const QString path = dir.filePath(name);
    const QFile::Permissions permissions = QFile::permissions(path);
    if (permissions && !(permissions & QFile::WriteOwner))
        QFile::setPermissions(path, permissions | QFile::WriteOwner);
    dir.remove(name);
}

// Deletes the folder dir stands in with everything in it. A large folder takes long
// enough to delete that the window would stop repainting, so events are handled every
// few milliseconds; a cancel is still checked where the removal checks it.
void PreviousInstallation::removeFolderResponsively(QDir &dir)
{
    QElapsedTimer slice;
    slice.start();
    QDirIterator it(dir.path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile::remove(it.next());
        if (slice.elapsed() >= 15) {
            QCoreApplication::processEvents();
            slice.restart();
        }
    }
    // The emptied folders, and whatever could not go above (read-only files, links).
    dir.removeRecursively();
}

namespace {

bool existsOrLink(const QFileInfo &info)
{
    return info.exists() || info.isSymLink();
}

// p is item or lies inside it.
bool coveredBy(const QString &p, const QStringList &items)
{
    for (const QString &item : items) {
        if (p == item || p.startsWith(item + QLatin1Char('/')))
            return true;
    }
    return false;
}

// Deletes path with everything in it, taking each link inside for the link itself; tick
// runs between deletions.
bool removeWithoutFollowing(const QString &path, const std::function<void()> &tick = {})
{
    if (tick)
        tick();
    const QFileInfo info(path);
    if (isLink(path)) {
        if (QFile::remove(path))
            return true;
        return QDir().rmdir(path);
    }
    if (!info.exists())
        return true;
    if (!info.isDir()) {
        const QFile::Permissions permissions = QFile::permissions(path);
        if (permissions && !(permissions & QFile::WriteOwner))
            QFile::setPermissions(path, permissions | QFile::WriteOwner);
        return QFile::remove(path);
    }
    bool removed = true;
    const QFileInfoList entries =
        QDir(path).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries)
        removed = removeWithoutFollowing(entry.filePath(), tick) && removed;
    return QDir().rmdir(path) && removed;
}

// Removes the empty folders of path, deepest first, and path itself if it ends empty.
void removeEmptyFolders(const QString &path)
{
    if (isLink(path) || !QFileInfo(path).isDir())
        return;
    const QFileInfoList folders = QDir(path).entryInfoList(QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &folder : folders)
        removeEmptyFolders(folder.filePath());
    QDir().rmdir(path);
}

bool moveItem(const QString &from, const QString &to)
{
    QDir().mkpath(QFileInfo(to).path());
    return QDir().rename(from, to);
}

} // namespace

QStringList PreviousInstallation::itemsToSetAside(const QStringList &entryPaths) const
{
    QStringList items;
    const QDir root(m_installRoot);
    if (existsOrLink(QFileInfo(root.filePath(QStringLiteral("Autorun.inf")))))
        items.append(QStringLiteral("Autorun.inf"));
    const QString windows = root.filePath(QStringLiteral("Windows"));
    if (!isLink(windows) && QFileInfo(windows).isDir()) {
        const QStringList entries = QDir(windows).entryList(nameFilters());
        for (const QString &name : entries) {
            const QFileInfo info(windows + QLatin1Char('/') + name);
            if (isLink(info.filePath()) || !info.isDir())
                items.append(QStringLiteral("Windows/") + name);
        }
        const QStringList folders = runtimeFolders();
        for (const QString &folder : folders) {
            if (existsOrLink(QFileInfo(windows + QLatin1Char('/') + folder)))
                items.append(QStringLiteral("Windows/") + folder);
        }
        const QString osx = root.filePath(QStringLiteral("OSX"));
        if (!isLink(osx) && existsOrLink(QFileInfo(osx + QStringLiteral("/TavoLive.app"))))
            items.append(QStringLiteral("OSX/TavoLive.app"));
    }
    // What the package overwrites besides: kept aside too, so that an interrupted
    // installation can put it back.
    for (const QString &entry : entryPaths) {
        if (entry.endsWith(QLatin1Char('/')) || coveredBy(entry, items))
            continue;
        const QFileInfo info(root.filePath(entry));
        if (isLink(info.filePath()) || (info.exists() && !info.isDir()))
            items.append(entry);
    }
    return items;
}

QString PreviousInstallation::conflict(const QStringList &entryPaths, const QStringList &items) const
{
    const QDir root(m_installRoot);
    for (const QString &entry : entryPaths) {
        const bool folder = entry.endsWith(QLatin1Char('/'));
        const QStringList parts = entry.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        QString path;
        bool inItem = false;
        for (int k = 0; k + 1 < parts.size() && !inItem; ++k) {
            path += (k ? QStringLiteral("/") : QString()) + parts.at(k);
            if (coveredBy(path, items)) {
                inItem = true;
                break;
            }
            const QFileInfo info(root.filePath(path));
            if (isLink(info.filePath()) || (info.exists() && !info.isDir()))
                return root.filePath(path);
        }
        const QString own = parts.join(QLatin1Char('/'));
        if (inItem || own.isEmpty() || coveredBy(own, items))
            continue;
        const QFileInfo info(root.filePath(own));
        if (folder && (isLink(info.filePath()) || (info.exists() && !info.isDir())))
            return root.filePath(own);
        if (!folder && !isLink(info.filePath()) && info.isDir())
            return root.filePath(own);
    }
    return QString();
}

bool PreviousInstallation::inUse(const QStringList &items) const
{
    const QDir root(m_installRoot);
    const auto held = [](const QString &path) {
        if (!fileInUse(QDir::toNativeSeparators(path).toStdWString()))
            return false;
        qDebug() << "in use:" << path;
        return true;
    };
    for (const QString &item : items) {
        const QString path = root.filePath(item);
        if (held(path))
            return true;
        if (isLink(path) || !QFileInfo(path).isDir())
            continue;
        // Listed first and asked after: the listing itself holds each folder open.
        QStringList inside;
        QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            inside.append(it.next());
        for (const QString &entry : inside) {
            if (held(entry))
                return true;
        }
    }
    return false;
}

bool PreviousInstallation::roomForBoth(const std::function<quint64(quint64)> &spaceNeeded, const DriveSpace &space)
{
    if (space.bytesAvailable < 0)
        return false;
    quint64 unit = 0;
    return quint64(space.bytesAvailable) >= bytesNeeded(spaceNeeded, space, &unit);
}

InstallJournal PreviousInstallation::plan(const QStringList &entryPaths, const QStringList &items) const
{
    InstallJournal journal;
    journal.moved = items;
    const QDir root(m_installRoot);
    for (const QString &entry : entryPaths) {
        const bool folder = entry.endsWith(QLatin1Char('/'));
        if (!folder)
            journal.written.append(entry);
        // The folders the package brings, and those on the way to its files; one set
        // aside with the old installation is made anew.
        const QStringList parts = entry.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        QString path;
        for (int k = 0; k < parts.size() - (folder ? 0 : 1); ++k) {
            path += (k ? QStringLiteral("/") : QString()) + parts.at(k);
            const bool there = QFileInfo::exists(root.filePath(path)) && !coveredBy(path, items);
            if (!there && !journal.created.contains(path))
                journal.created.append(path);
        }
    }
    return journal;
}

// The journal's flush may wait for whatever else is on its way to the same disk (the package
// just downloaded, hundreds of megabytes of it): it is written on a thread of its own while
// the window goes on.
bool PreviousInstallation::writeJournal(const InstallJournal &journal, QString *error)
{
    bool written = false;
    const std::unique_ptr<QThread> writer(
            QThread::create([&] { written = journal.write(m_installRoot, error); }));
    writer->start();
    while (!writer->wait(QDeadlineTimer(10)))
        QCoreApplication::processEvents();
    return written;
}

PreviousInstallation::Result PreviousInstallation::setAside(InstallJournal journal)
{
    m_running = true;
    m_cancelAsked = false;
    m_failure.clear();
    const QDir root(m_installRoot);
    const QString holding = root.filePath(InstallJournal::holdingName());
    const auto ended = [this](Result result) {
        m_running = false;
        m_cancelAsked = false;
        return result;
    };
    // Puts back what was moved; the journal goes once nothing is left aside.
    const auto moveBack = [&](int count) {
        for (int i = count - 1; i >= 0; --i)
            moveItem(holding + QLatin1Char('/') + journal.moved.at(i), root.filePath(journal.moved.at(i)));
        removeEmptyFolders(holding);
        if (!QFileInfo::exists(holding))
            InstallJournal::remove(m_installRoot);
    };

    journal.state = InstallJournal::State::SettingAside;
    QString error;
    if (!writeJournal(journal, &error)) {
        m_failure = QStringLiteral("the journal cannot be written: %1").arg(error);
        return ended(Result::Failed);
    }
    emit statusChanged(QStringLiteral("Uninstalling Windows files..."));
    emit progressChanged(0);
    QThread::msleep(40);
    QCoreApplication::processEvents();

    const int n = int(journal.moved.size());
    QElapsedTimer slice;
    slice.start();
    for (int i = 0; i < n; ++i) {
        const QString item = journal.moved.at(i);
        qDebug() << "setting aside" << item;
        if (!moveItem(root.filePath(item), holding + QLatin1Char('/') + item)) {
            m_failure = QStringLiteral("%1 cannot be moved").arg(QDir::toNativeSeparators(root.filePath(item)));
            moveBack(i);
            return ended(Result::Failed);
        }
        emit progressChanged((i + 1) * 100 / n);
        if (slice.elapsed() >= 15 || i + 1 == n) {
            QCoreApplication::processEvents();
            slice.restart();
        }
        if (m_cancelAsked) {
            moveBack(i + 1);
            return ended(Result::Cancelled);
        }
    }
    emit progressChanged(100);
    journal.state = InstallJournal::State::Extracting;
    if (!writeJournal(journal, &error)) {
        m_failure = QStringLiteral("the journal cannot be written: %1").arg(error);
        moveBack(n);
        return ended(Result::Failed);
    }
    return ended(Result::Removed);
}

QString PreviousInstallation::undo(const QString &installRoot, const InstallJournal &journal)
{
    // A stick pulled meanwhile has nothing to put back here; the next start does it.
    if (!InstallJournal::exists(installRoot))
        return QStringLiteral("the stick's journal is not there");
    const QDir root(installRoot);
    const QString holding = root.filePath(InstallJournal::holdingName());
    if (journal.state != InstallJournal::State::SettingAside) {
        // The package's files, and the kit's pending files beside them.
        for (const QString &file : journal.written) {
            const QString path = root.filePath(file);
            if (isLink(path) || QFileInfo(path).isFile())
                removeWithoutFollowing(path);
            const QFileInfo info(path);
            const QStringList pending =
                QDir(info.path()).entryList({info.fileName() + QStringLiteral(".ck*")}, QDir::Files | QDir::Hidden | QDir::System);
            for (const QString &name : pending)
                QFile::remove(info.path() + QLatin1Char('/') + name);
        }
        for (auto it = journal.created.crbegin(); it != journal.created.crend(); ++it)
            QDir().rmdir(root.filePath(*it));
    }
    QStringList failed;
    for (auto it = journal.moved.crbegin(); it != journal.moved.crend(); ++it) {
        const QString aside = holding + QLatin1Char('/') + *it;
        if (!existsOrLink(QFileInfo(aside)))
            continue;
        // An emptied folder of the package's may stand where the old one goes back.
        QDir().rmdir(root.filePath(*it));
        if (existsOrLink(QFileInfo(root.filePath(*it))) || !moveItem(aside, root.filePath(*it)))
            failed.append(QDir::toNativeSeparators(root.filePath(*it)));
    }
    if (!failed.isEmpty())
        return QStringLiteral("%1 cannot be put back").arg(failed.join(QStringLiteral(", ")));
    removeEmptyFolders(holding);
    if (QFileInfo::exists(holding))
        return QStringLiteral("%1 is not empty").arg(QDir::toNativeSeparators(holding));
    if (!InstallJournal::remove(installRoot))
        return QStringLiteral("the journal cannot be removed");
    return QString();
}

QString PreviousInstallation::finish(const QString &installRoot, const std::function<void()> &tick)
{
    const QString holding = QDir(installRoot).filePath(InstallJournal::holdingName());
    if (!removeWithoutFollowing(holding, tick))
        qWarning().noquote() << "the previous installation could not all be deleted:" << holding;
    if (!InstallJournal::remove(installRoot))
        return QStringLiteral("the journal cannot be removed");
    return QString();
}

QString PreviousInstallation::recover(const QString &installRoot)
{
    QString error;
    const std::optional<InstallJournal> journal = InstallJournal::read(installRoot, &error);
    if (!journal)
        return QString();
    if (!error.isEmpty())
        return error;
    qDebug().noquote() << "an interrupted installation found on" << installRoot;
    return journal->state == InstallJournal::State::Complete ? finish(installRoot) : undo(installRoot, *journal);
}
