#include "previousinstallation.h"

#include "fileinuse.h"
#include "pendingname.h"
#include "releaserecord.h"
#include "stickpath.h"
#include "stickroot.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QThread>

#include <algorithm>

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

bool isThere(StickRoot::Kind kind)
{
    return kind != StickRoot::Kind::Missing;
}

// p is item or lies inside it, names compared as the stick compares them.
bool coveredBy(const QString &p, const QStringList &items, Qt::CaseSensitivity caseRule)
{
    for (const QString &item : items) {
        if (p.compare(item, caseRule) == 0
            || (p.size() > item.size() && p.at(item.size()) == QLatin1Char('/')
                && p.startsWith(item, caseRule)))
            return true;
    }
    return false;
}

// The files below folder, and below its folders, never through a link: paths of the stick.
void addFilesBelow(const StickRoot &stick, const QString &folder, QStringList *files)
{
    if (stick.kind(folder) != StickRoot::Kind::Folder)
        return;
    const QStringList names = stick.entries(folder);
    for (const QString &name : names) {
        const QString inside = folder + QLatin1Char('/') + name;
        const StickRoot::Kind kind = stick.kind(inside);
        if (kind == StickRoot::Kind::Folder)
            addFilesBelow(stick, inside, files);
        else if (kind == StickRoot::Kind::File)
            files->append(stick.filePath(inside));
    }
}

// Every path below folder, folders included, never through a link.
void addEverythingBelow(const StickRoot &stick, const QString &folder, QStringList *paths)
{
    const QStringList names = stick.entries(folder);
    for (const QString &name : names) {
        const QString inside = folder + QLatin1Char('/') + name;
        paths->append(stick.filePath(inside));
        if (stick.kind(inside) == StickRoot::Kind::Folder)
            addEverythingBelow(stick, inside, paths);
    }
}

// The old installation's program files in the Windows folder, by the patterns, in name order.
QStringList programFiles(const StickRoot &stick)
{
    if (stick.kind(QStringLiteral("Windows")) != StickRoot::Kind::Folder)
        return {};
    return QDir(stick.filePath(QStringLiteral("Windows"))).entryList(PreviousInstallation::nameFilters(),
                                                                     QDir::AllEntries | QDir::System);
}

// Once nothing of an installation is aside, the journal goes; where holding folders of
// earlier clean-ups are left, it names only them, so that a later clean-up tries again and
// no later installation puts anything there. Empty when done, else why not.
QString settleJournal(const QString &installRoot, const QStringList &leftovers)
{
    if (leftovers.isEmpty())
        return InstallJournal::remove(installRoot) ? QString() : QStringLiteral("the journal cannot be removed");
    InstallJournal left;
    left.state = InstallJournal::State::Complete;
    left.holding = leftovers.first();
    left.leftovers = leftovers.mid(1);
    QString error;
    if (!left.write(installRoot, &error))
        return QStringLiteral("the journal cannot be written: %1").arg(error);
    return QString();
}

// As StickRoot::removeTree, with goOn asked before each deletion: once it says no, *stopped
// is set and nothing more goes. True when all of relative is gone.
bool removeTreeWhile(const StickRoot &stick, const QString &relative, const std::function<bool()> &goOn,
                     bool *stopped)
{
    if (goOn && !goOn()) {
        *stopped = true;
        return false;
    }
    switch (stick.kind(relative)) {
    case StickRoot::Kind::Missing:
        return true;
    case StickRoot::Kind::Folder:
        break;
    case StickRoot::Kind::File:
    case StickRoot::Kind::Link:
    case StickRoot::Kind::Other:
        return stick.removeFile(relative);
    }
    bool removed = true;
    const QStringList names = stick.entries(relative);
    for (const QString &name : names) {
        removed = removeTreeWhile(stick, relative + QLatin1Char('/') + name, goOn, stopped) && removed;
        if (*stopped)
            return false;
    }
    return stick.removeFolder(relative) && removed;
}

// The record as its own name at the root and inside the holding folder.
QString recordName()
{
    return ReleaseRecord::fileName();
}

QString recordAside(const QString &holding)
{
    return holding + QLatin1Char('/') + recordName();
}

// The old record goes aside as itself, whatever it is; what cannot be moved (a special
// file) is cleared away when the new record is written.
bool movableRecord(StickRoot::Kind kind)
{
    return kind == StickRoot::Kind::File || kind == StickRoot::Kind::Link || kind == StickRoot::Kind::Folder;
}

// The first name of a journal that carries no signed release that a removal would not
// delete anyway (a file of the program, of a runtime folder or of the bundle, and the folders
// they lie in); empty when there is none. Compared without case, as every stick's file
// system compares them.
QString beyondLayout(const InstallJournal &journal)
{
    static const QList<QRegularExpression> programs = [] {
        QList<QRegularExpression> patterns;
        for (const QString &filter : PreviousInstallation::nameFilters())
            patterns.append(QRegularExpression(QRegularExpression::wildcardToRegularExpression(filter),
                                               QRegularExpression::CaseInsensitiveOption));
        return patterns;
    }();
    const auto equal = [](const QString &a, const QString &b) { return a.compare(b, Qt::CaseInsensitive) == 0; };
    const auto within = [&equal](const QString &path, const QString &folder) {
        return path.size() > folder.size() + 1 && path.at(folder.size()) == QLatin1Char('/')
            && equal(path.left(folder.size()), folder);
    };
    const QString windows = QStringLiteral("Windows");
    const QString bundle = QStringLiteral("OSX/TavoLive.app");
    QStringList trees{bundle};
    for (const QString &folder : PreviousInstallation::runtimeFolders())
        trees.append(windows + QLatin1Char('/') + folder);
    const auto inTree = [&](const QString &path, bool orIt) {
        for (const QString &tree : std::as_const(trees)) {
            if (within(path, tree) || (orIt && equal(path, tree)))
                return true;
        }
        return false;
    };
    for (const QString &name : journal.written) {
        if (equal(name, QStringLiteral("Autorun.inf")) || inTree(name, false))
            continue;
        const QString own = name.mid(windows.size() + 1);
        if (within(name, windows) && !own.contains(QLatin1Char('/'))
            && std::any_of(programs.cbegin(), programs.cend(),
                           [&own](const QRegularExpression &program) { return program.match(own).hasMatch(); }))
            continue;
        return name;
    }
    for (const QString &name : journal.created) {
        // The folders the trees lie in go only when the package left them empty.
        if (equal(name, windows) || equal(name, QStringLiteral("OSX")) || inTree(name, true))
            continue;
        return name;
    }
    return QString();
}

// rename undone, wherever it stopped: not begun, at its temporary name, or done.
bool undoRename(const StickRoot &stick, const InstallJournal::Rename &rename)
{
    const QString renaming = InstallJournal::renamingName(rename.to);
    if (isThere(stick.kind(renaming)))
        return stick.move(renaming, rename.from);
    const qsizetype slash = rename.to.lastIndexOf(QLatin1Char('/'));
    const QStringList names = stick.entries(rename.to.left(std::max<qsizetype>(slash, 0)));
    if (!names.contains(rename.to.mid(slash + 1)) || names.contains(rename.from.mid(slash + 1)))
        return true;
    return stick.move(rename.to, renaming) && stick.move(renaming, rename.from);
}

// What undo() says when its tick asked it to stop.
QString stoppedText()
{
    return QStringLiteral("stopped before the end");
}

} // namespace

PreviousInstallation::PreviousInstallation(const QString &installRoot, Qt::CaseSensitivity caseRule, QObject *parent)
    : QObject(parent)
    , m_installRoot(installRoot)
    , m_caseRule(caseRule)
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

Qt::CaseSensitivity PreviousInstallation::caseRuleOf(const QString &installRoot)
{
    // A name of lower-case letters only, asked for in upper case.
    QString name = QStringLiteral(".tavo-case-check-");
    for (int i = 0; i < 8; ++i)
        name += QChar(u'a' + char16_t(QRandomGenerator::global()->bounded(26)));
    const QString path = installRoot + QLatin1Char('/') + name;
    QFile probe(path);
    if (!probe.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return Qt::CaseInsensitive;
    probe.close();
    const PathKind other =
        pathInfo(QDir::toNativeSeparators(installRoot + QLatin1Char('/') + name.toUpper()).toStdWString()).kind;
    QFile::remove(path);
    return other == PathKind::Missing ? Qt::CaseSensitive : Qt::CaseInsensitive;
}

StickProblem PreviousInstallation::caseClash(const QStringList &entryPaths, Qt::CaseSensitivity caseRule)
{
    if (caseRule == Qt::CaseSensitive)
        return StickProblem();
    // The entries name every folder a file lies in, so a file named as a folder meets it here;
    // files in another case only the kit has refused already.
    struct Seen
    {
        QString entry;
        bool folder = false;
    };
    QHash<QString, Seen> seen;
    for (const QString &entry : entryPaths) {
        const bool folder = entry.endsWith(QLatin1Char('/'));
        const QString own = folder ? entry.chopped(1) : entry;
        const QString key = own.toCaseFolded();
        const auto it = seen.constFind(key);
        if (it == seen.cend()) {
            seen.insert(key, {entry, folder});
            continue;
        }
        // Two spellings of one folder fill the same folder; a file meets anything else.
        if (!folder || !it->folder) {
            StickProblem clash;
            clash.kind = StickProblem::Kind::CaseClash;
            clash.entry = it->entry;
            clash.other = entry;
            return clash;
        }
    }
    return StickProblem();
}

QStringList PreviousInstallation::files() const
{
    const StickRoot stick(m_installRoot);
    QStringList files;
    if (stick.kind(QStringLiteral("Autorun.inf")) == StickRoot::Kind::File)
        files.append(stick.filePath(QStringLiteral("Autorun.inf")));
    if (stick.kind(QStringLiteral("Windows")) != StickRoot::Kind::Folder)
        return files;
    const QStringList entries = programFiles(stick);
    for (const QString &name : entries) {
        if (stick.kind(QStringLiteral("Windows/") + name) == StickRoot::Kind::File)
            files.append(stick.filePath(QStringLiteral("Windows/") + name));
    }
    const QStringList folders = runtimeFolders();
    for (const QString &folder : folders)
        addFilesBelow(stick, QStringLiteral("Windows/") + folder, &files);
    addFilesBelow(stick, QStringLiteral("OSX/TavoLive.app"), &files);
    return files;
}

StickProblem PreviousInstallation::driveProblem(const std::function<quint64(quint64)> &spaceNeeded,
                                           const std::function<DriveSpace(const QString &)> &driveSpace) const
{
    // A drive letter alone ("E:") names the current folder of that drive.
    const bool driveLetter = m_installRoot.size() == 2 && m_installRoot.at(1) == QLatin1Char(':');
    const QFileInfo root(driveLetter ? m_installRoot + QLatin1Char('/') : m_installRoot);
    StickProblem problem;
    if (!root.exists()) {
        problem.kind = StickProblem::Kind::NotFound;
        return problem;
    }
    if (!root.isDir()) {
        problem.kind = StickProblem::Kind::NotAFolder;
        return problem;
    }

    const DriveSpace space = driveSpace(m_installRoot);
    if (space.readOnly || !canCreateFileIn(m_installRoot)) {
        problem.kind = StickProblem::Kind::WriteProtected;
        return problem;
    }

    if (space.bytesAvailable < 0)
        return problem;
    // Each file takes whole allocation units, so many small files need more than their bytes.
    quint64 unit = 0;
    const quint64 needed = bytesNeeded(spaceNeeded, space, &unit);
    quint64 room = quint64(space.bytesAvailable);
    const QStringList removed = files();
    for (const QString &file : removed)
        room += roundedUp(quint64(QFileInfo(file).size()), unit);
    if (room >= needed)
        return problem;
    problem.kind = StickProblem::Kind::NeedsRoom;
    problem.megabytes = (needed - room + megabyte - 1) / megabyte;
    return problem;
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
    // A large folder takes long enough to delete that the window would stop repainting.
    QElapsedTimer slice;
    slice.start();
    const auto tick = [&slice] {
        if (slice.elapsed() < 15)
            return;
        QCoreApplication::processEvents();
        slice.restart();
    };

    const StickRoot stick(m_installRoot);
    stick.removeFile(QStringLiteral("Autorun.inf"));

    // A Windows folder that is a link is not entered: what it leads to is not the stick's.
    const bool inWindows = stick.kind(QStringLiteral("Windows")) == StickRoot::Kind::Folder;
    if (inWindows) {
        emit partChanged(Part::WindowsFiles);
        emit progressChanged(0);
        QThread::msleep(40);
        processEvents();

        const QStringList entries = programFiles(stick);
        const int n = int(entries.size());
        for (int i = 0; i < n; ++i) {
            qDebug() << "deleting" << entries.at(i);
            stick.removeFile(QStringLiteral("Windows/") + entries.at(i));
            emit progressChanged(i * 100 / (n + 5));
            processEvents();
            if (m_cancelAsked)
                return ended(Result::Cancelled);
        }

        const QStringList subfolders = runtimeFolders();
        for (int k = 1; k <= 6; ++k) {
            if (k >= 2)
                emit progressChanged((n * 100 + (k - 2) * 100) / (n + 5));
            // A link among them goes as the link itself; nothing is entered that is not the stick's.
            stick.removeTree(QStringLiteral("Windows/") + subfolders.at(k - 1), tick);
            processEvents();
            if (m_cancelAsked)
                return ended(Result::Cancelled);
        }
        emit progressChanged((n * 100 + 500) / (n + 5));
    }

    processEvents();
    if (m_cancelAsked)
        return ended(Result::Cancelled);

    const QString bundle = QStringLiteral("OSX/TavoLive.app");
    if (inWindows && stick.problem(bundle).isEmpty() && isThere(stick.kind(bundle))) {
        if (stick.kind(bundle) != StickRoot::Kind::Folder) {
            stick.removeFile(bundle);
        } else {
            emit partChanged(Part::MacFiles);
            emit progressChanged(0);
            QThread::msleep(40);
            processEvents();
            if (m_cancelAsked)
                return ended(Result::Cancelled);

            qDebug() << "deleting OSX app";
            stick.removeTree(bundle, tick);
            emit progressChanged(100);
        }
    }

    processEvents();
    if (m_cancelAsked)
        return ended(Result::Cancelled);
    return ended(Result::Removed);
}

QStringList PreviousInstallation::itemsToSetAside(const QStringList &entryPaths) const
{
    const StickRoot stick(m_installRoot);
    QStringList items;
    if (isThere(stick.kind(QStringLiteral("Autorun.inf"))))
        items.append(QStringLiteral("Autorun.inf"));
    if (stick.kind(QStringLiteral("Windows")) == StickRoot::Kind::Folder) {
        const QStringList entries = programFiles(stick);
        for (const QString &name : entries) {
            if (stick.kind(QStringLiteral("Windows/") + name) != StickRoot::Kind::Folder)
                items.append(QStringLiteral("Windows/") + name);
        }
        const QStringList folders = runtimeFolders();
        for (const QString &folder : folders) {
            if (isThere(stick.kind(QStringLiteral("Windows/") + folder)))
                items.append(QStringLiteral("Windows/") + folder);
        }
        const QString bundle = QStringLiteral("OSX/TavoLive.app");
        if (stick.problem(bundle).isEmpty() && isThere(stick.kind(bundle)))
            items.append(bundle);
    }
    // What the package overwrites besides: kept aside too, so that an interrupted
    // installation can put it back.
    for (const QString &entry : entryPaths) {
        if (entry.endsWith(QLatin1Char('/')) || coveredBy(entry, items, m_caseRule))
            continue;
        const StickRoot::Kind kind = stick.kind(entry);
        if (kind == StickRoot::Kind::File || kind == StickRoot::Kind::Link)
            items.append(entry);
    }
    return items;
}

QStringList PreviousInstallation::itemsToReplace(const QStringList &items, const QStringList &kept) const
{
    const auto key = [this](const QString &path) { return nameKey(path, m_caseRule); };
    QSet<QString> keptFiles;
    QSet<QString> holding; // the folders a kept file lies in
    for (const QString &path : kept) {
        keptFiles.insert(key(path));
        for (const QString &folder : StickRoot::foldersOnTheWay(path))
            holding.insert(key(folder));
    }
    const StickRoot stick(m_installRoot);
    QStringList narrowed;
    QStringList pending = items;
    while (!pending.isEmpty()) {
        const QString item = pending.takeFirst();
        const QString itemKey = key(item);
        if (keptFiles.contains(itemKey) && stick.kind(item) == StickRoot::Kind::File)
            continue;
        if (holding.contains(itemKey) && stick.kind(item) == StickRoot::Kind::Folder) {
            const QStringList names = stick.entries(item);
            for (const QString &name : names)
                pending.append(item + QLatin1Char('/') + name);
            continue;
        }
        narrowed.append(item);
    }
    return narrowed;
}

QString PreviousInstallation::conflict(const QStringList &entryPaths, const QStringList &items) const
{
    const StickRoot stick(m_installRoot);
    for (const QString &entry : entryPaths) {
        const bool folder = entry.endsWith(QLatin1Char('/'));
        const QStringList parts = entry.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        QString path;
        bool inItem = false;
        for (int k = 0; k + 1 < parts.size() && !inItem; ++k) {
            path += (k ? QStringLiteral("/") : QString()) + parts.at(k);
            if (coveredBy(path, items, m_caseRule)) {
                inItem = true;
                break;
            }
            const StickRoot::Kind kind = stick.kind(path);
            if (kind != StickRoot::Kind::Missing && kind != StickRoot::Kind::Folder)
                return stick.filePath(path);
        }
        const QString own = parts.join(QLatin1Char('/'));
        if (inItem || own.isEmpty() || coveredBy(own, items, m_caseRule))
            continue;
        const StickRoot::Kind kind = stick.kind(own);
        if (folder && kind != StickRoot::Kind::Missing && kind != StickRoot::Kind::Folder)
            return stick.filePath(own);
        if (!folder && (kind == StickRoot::Kind::Folder || kind == StickRoot::Kind::Other))
            return stick.filePath(own);
    }
    return QString();
}

bool PreviousInstallation::inUse(const QStringList &items) const
{
    const StickRoot stick(m_installRoot);
    const auto held = [](const QString &path) {
        if (!fileInUse(QDir::toNativeSeparators(path).toStdWString()))
            return false;
        qDebug() << "in use:" << path;
        return true;
    };
    for (const QString &item : items) {
        if (held(stick.filePath(item)))
            return true;
        if (stick.kind(item) != StickRoot::Kind::Folder)
            continue;
        // Listed first and asked after: the listing itself holds each folder open.
        QStringList inside;
        addEverythingBelow(stick, item, &inside);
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
    const StickRoot stick(m_installRoot);
    InstallJournal journal;
    journal.moved = items;
    // Earlier leftovers keep their folders; this installation takes one nothing has used.
    QString error;
    if (const std::optional<InstallJournal> earlier = InstallJournal::read(m_installRoot, &error);
        earlier && error.isEmpty() && earlier->state == InstallJournal::State::Complete
        && earlier->untrusted(stick).isEmpty()) {
        for (const QString &leftover : earlier->leftovers + QStringList{earlier->holding}) {
            if (stick.kind(leftover) == StickRoot::Kind::Folder && !journal.leftovers.contains(leftover))
                journal.leftovers.append(leftover);
        }
    }
    for (int n = 1;; ++n) {
        const QString name = n == 1 ? InstallJournal::holdingName() : InstallJournal::holdingName() + QStringLiteral("-%1").arg(n);
        const StickRoot::Kind kind = stick.kind(name);
        if (kind == StickRoot::Kind::Missing) {
            journal.holding = name;
            break;
        }
        // One an earlier build could not empty, which no journal names any more.
        if (kind == StickRoot::Kind::Folder && !journal.leftovers.contains(name))
            journal.leftovers.append(name);
    }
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
            const bool there = isThere(stick.kind(path)) && !coveredBy(path, items, m_caseRule);
            if (!there && !journal.created.contains(path, m_caseRule))
                journal.created.append(path);
        }
    }
    return journal;
}

PreviousInstallation::Result PreviousInstallation::setAside(const QString &installRoot, InstallJournal journal,
                                                            const SetAsideSteps &steps, QString *failure)
{
    const StickRoot stick(installRoot);
    const QString holding = journal.holding;
    const auto failed = [failure](const QString &why) {
        if (failure)
            *failure = why;
        return Result::Failed;
    };
    // Puts back what was moved; the journal goes once nothing is left aside.
    const auto moveBack = [&](int count) {
        for (int i = count - 1; i >= 0; --i)
            stick.move(holding + QLatin1Char('/') + journal.moved.at(i), journal.moved.at(i));
        if (journal.record && isThere(stick.kind(recordAside(holding))))
            stick.move(recordAside(holding), recordName());
        stick.removeEmptyFolders(holding);
        if (!isThere(stick.kind(holding)))
            settleJournal(installRoot, journal.leftovers);
    };
    const auto progress = [&steps](int percent) {
        if (steps.progress)
            steps.progress(percent);
    };

    // Every name is checked before the first move: none may lead off the stick.
    QString why;
    const QString untrusted = journal.untrusted(stick, &why);
    if (!untrusted.isEmpty())
        return failed(QStringLiteral("the plan names %1: %2").arg(untrusted, why));
    journal.state = InstallJournal::State::SettingAside;
    QString error;
    if (!journal.write(installRoot, &error))
        return failed(QStringLiteral("the journal cannot be written: %1").arg(error));
    if (steps.part)
        steps.part(Part::WindowsFiles);
    progress(0);

    // The record first: from here to the new one's write, the stick's record is none.
    if (journal.record && movableRecord(stick.kind(recordName()))
        && !stick.move(recordName(), recordAside(holding))) {
        moveBack(0);
        return failed(QStringLiteral("%1 cannot be moved").arg(QDir::toNativeSeparators(stick.filePath(recordName()))));
    }
    const int n = int(journal.moved.size());
    for (int i = 0; i < n; ++i) {
        const QString item = journal.moved.at(i);
        qDebug() << "setting aside" << item;
        if (!stick.move(item, holding + QLatin1Char('/') + item)) {
            moveBack(i);
            return failed(QStringLiteral("%1 cannot be moved").arg(QDir::toNativeSeparators(stick.filePath(item))));
        }
        progress((i + 1) * 100 / n);
        if (steps.cancelled && steps.cancelled()) {
            moveBack(i + 1);
            return Result::Cancelled;
        }
    }
    progress(100);
    journal.state = InstallJournal::State::Extracting;
    if (!journal.write(installRoot, &error)) {
        moveBack(n);
        return failed(QStringLiteral("the journal cannot be written: %1").arg(error));
    }
    return Result::Removed;
}

QString PreviousInstallation::undo(const QString &installRoot, const InstallJournal &journal,
                                   const std::function<bool()> &tick)
{
    // A stick pulled meanwhile has nothing to put back here; the next start does it.
    if (!InstallJournal::exists(installRoot))
        return QStringLiteral("the stick's journal is not there");
    const StickRoot stick(installRoot);
    QString why;
    const QString untrusted = journal.untrusted(stick, &why);
    if (!untrusted.isEmpty())
        return QStringLiteral("the journal names %1: %2").arg(untrusted, why);
    const QString stopped = stoppedText();
    const QString &holding = journal.holding;
    if (journal.state != InstallJournal::State::SettingAside) {
        // The package's files, and the kit's pending files beside them: each folder listed
        // once, however many of the package's files it holds.
        QHash<QString, QStringList> pendingIn;
        for (const QString &file : journal.written) {
            if (tick && !tick())
                return stopped;
            const StickRoot::Kind kind = stick.kind(file);
            if (kind == StickRoot::Kind::File || kind == StickRoot::Kind::Link)
                stick.removeFile(file);
            const qsizetype slash = file.lastIndexOf(QLatin1Char('/'));
            const QString folder = slash < 0 ? QString() : file.left(slash);
            auto it = pendingIn.find(folder);
            if (it == pendingIn.end()) {
                QStringList pending;
                const QStringList names = stick.entries(folder);
                for (const QString &name : names) {
                    if (name.contains(QStringLiteral(".ck")))
                        pending.append(name);
                }
                it = pendingIn.insert(folder, pending);
            }
            const QString own = file.mid(slash + 1);
            for (const QString &name : std::as_const(*it)) {
                if (pendingname::isOf(name, own))
                    stick.removeFile(folder.isEmpty() ? name : folder + QLatin1Char('/') + name);
            }
        }
        for (auto it = journal.created.crbegin(); it != journal.created.crend(); ++it)
            stick.removeFolder(*it);
        // The old record is aside: what is at the root is the new one, or none.
        if (journal.record) {
            if (tick && !tick())
                return stopped;
            const StickRoot::Kind kind = stick.kind(recordName());
            const bool gone = kind == StickRoot::Kind::Folder ? stick.removeFolder(recordName())
                                                              : stick.removeFile(recordName());
            if (!gone)
                return QStringLiteral("%1 cannot be deleted")
                    .arg(QDir::toNativeSeparators(stick.filePath(recordName())));
        }
        // The old items now go back where the package's files were: an undo started again
        // after a stop, a kill or a failed move must only move back what is still aside.
        InstallJournal back = journal;
        back.state = InstallJournal::State::SettingAside;
        back.written.clear();
        back.created.clear();
        back.release = QJsonObject();
        back.manifest.clear();
        QString error;
        if (!back.write(installRoot, &error))
            return QStringLiteral("the journal cannot be written: %1").arg(error);
    }
    QStringList failed;
    for (auto it = journal.moved.crbegin(); it != journal.moved.crend(); ++it) {
        if (tick && !tick())
            return stopped;
        const QString aside = holding + QLatin1Char('/') + *it;
        if (!isThere(stick.kind(aside)))
            continue;
        // An emptied folder of the package's may stand where the old one goes back.
        if (stick.kind(*it) == StickRoot::Kind::Folder)
            stick.removeFolder(*it);
        if (!stick.move(aside, *it))
            failed.append(QDir::toNativeSeparators(stick.filePath(*it)));
    }
    // Aside first, so back last; while the journal says SettingAside the root holds the old
    // record (or none) unless it is aside.
    if (journal.record && isThere(stick.kind(recordAside(holding)))) {
        if (tick && !tick())
            return stopped;
        if (!stick.move(recordAside(holding), recordName()))
            failed.append(QDir::toNativeSeparators(stick.filePath(recordName())));
    }
    for (auto it = journal.renamed.crbegin(); it != journal.renamed.crend(); ++it) {
        if (!undoRename(stick, *it))
            failed.append(QDir::toNativeSeparators(stick.filePath(it->from)));
    }
    if (!failed.isEmpty())
        return QStringLiteral("%1 cannot be put back").arg(failed.join(QStringLiteral(", ")));
    stick.removeEmptyFolders(holding);
    if (isThere(stick.kind(holding)))
        return QStringLiteral("%1 is not empty").arg(QDir::toNativeSeparators(stick.filePath(holding)));
    if (tick && !tick())
        return stopped;
    return settleJournal(installRoot, journal.leftovers);
}

PreviousInstallation::Cleanup PreviousInstallation::finish(const QString &installRoot, const InstallJournal &journal,
                                                           const std::function<bool()> &tick)
{
    Cleanup cleanup;
    const StickRoot stick(installRoot);
    QString why;
    const QString untrusted = journal.untrusted(stick, &why);
    if (!untrusted.isEmpty()) {
        cleanup.error = QStringLiteral("the journal names %1: %2").arg(untrusted, why);
        return cleanup;
    }
    QStringList remaining;
    for (const QString &holding : QStringList{journal.holding} + journal.leftovers) {
        if (removeTreeWhile(stick, holding, tick, &cleanup.stopped) && !isThere(stick.kind(holding)))
            continue;
        // The journal stays as it is: the next start goes on where this one stopped.
        if (cleanup.stopped)
            return cleanup;
        remaining.append(holding);
        if (cleanup.leftover.isEmpty()) {
            QStringList files;
            addFilesBelow(stick, holding, &files);
            cleanup.leftover = QDir::toNativeSeparators(files.isEmpty() ? stick.filePath(holding) : files.first());
        }
        qWarning().noquote() << "the previous installation could not all be deleted:"
                             << QDir::toNativeSeparators(stick.filePath(holding));
    }
    if (tick && !tick()) {
        cleanup.stopped = true;
        return cleanup;
    }
    cleanup.error = settleJournal(installRoot, remaining);
    return cleanup;
}

void PreviousInstallation::removeTemporaries(const QString &installRoot)
{
    const auto exactly = [](const QString &prefix, const char *rest) {
        return QRegularExpression(QStringLiteral("^%1%2$").arg(QRegularExpression::escape(prefix), QLatin1String(rest)));
    };
    // QSaveFile's (the name, a dot and six letters, where the file system has no unnamed
    // temporary files), caseRuleOf's probe and canCreateFileIn's (QTemporaryFile's six).
    static const QList<QRegularExpression> patterns = {
            exactly(InstallJournal::fileName() + QLatin1Char('.'), "[A-Za-z]{6}"),
            exactly(ReleaseRecord::fileName() + QLatin1Char('.'), "[A-Za-z]{6}"),
            exactly(QStringLiteral(".tavo-case-check-"), "[a-z]{8}"),
            exactly(QStringLiteral("tavo-write-check-"), "[A-Za-z]{6}"),
    };
    const StickRoot stick(installRoot);
    const QStringList names = stick.entries(QString());
    for (const QString &name : names) {
        const bool ours = std::any_of(patterns.cbegin(), patterns.cend(),
                                      [&name](const QRegularExpression &pattern) { return pattern.match(name).hasMatch(); });
        if (ours && stick.kind(name) == StickRoot::Kind::File)
            stick.removeFile(name);
    }
}

PreviousInstallation::Recovery PreviousInstallation::recover(const QString &installRoot,
                                                             const std::function<bool()> &tick,
                                                             const QList<QByteArray> &publicKeys)
{
    Recovery recovery;
    QString error;
    const std::optional<InstallJournal> journal = InstallJournal::read(installRoot, &error);
    const StickRoot stick(installRoot);
    if (!journal) {
        removeTemporaries(installRoot);
        return recovery;
    }
    if (!error.isEmpty()) {
        recovery.outcome = Recovery::Outcome::Untrusted;
        recovery.entry = InstallJournal::fileName();
        recovery.problem = error;
        return recovery;
    }
    QString why;
    const QString untrusted = journal->untrusted(stick, &why);
    if (!untrusted.isEmpty()) {
        recovery.outcome = Recovery::Outcome::Untrusted;
        recovery.entry = untrusted;
        recovery.problem = QStringLiteral("the journal names %1: %2").arg(untrusted, why);
        return recovery;
    }
    QString beyond = journal->beyondRelease(publicKeys, &why);
    // Without a release to check against, an undo deletes only what a removal would.
    if (beyond.isEmpty() && journal->release.isEmpty() && journal->state == InstallJournal::State::Extracting) {
        beyond = beyondLayout(*journal);
        why = QStringLiteral("not the installation's own, and the journal carries no release");
    }
    if (!beyond.isEmpty()) {
        recovery.outcome = Recovery::Outcome::Untrusted;
        recovery.entry = beyond;
        recovery.problem = QStringLiteral("the journal names %1: %2").arg(beyond, why);
        return recovery;
    }
    removeTemporaries(installRoot);
    qDebug().noquote() << "an interrupted installation found on" << installRoot;
    if (journal->state == InstallJournal::State::Complete) {
        const bool onlyLeftovers = journal->moved.isEmpty() && journal->written.isEmpty();
        const Cleanup cleanup = finish(installRoot, *journal, tick);
        recovery.leftover = cleanup.leftover;
        if (cleanup.stopped) {
            recovery.outcome = Recovery::Outcome::Stopped;
        } else if (!cleanup.error.isEmpty()) {
            recovery.outcome = Recovery::Outcome::Failed;
            recovery.problem = cleanup.error;
        } else {
            // Leftovers that still cannot go were reported when they were left.
            recovery.outcome = onlyLeftovers && !cleanup.leftover.isEmpty() ? Recovery::Outcome::Nothing
                                                                             : Recovery::Outcome::Recovered;
        }
        return recovery;
    }
    const QString problem = undo(installRoot, *journal, tick);
    if (problem.isEmpty()) {
        recovery.outcome = Recovery::Outcome::Recovered;
    } else if (problem == stoppedText()) {
        recovery.outcome = Recovery::Outcome::Stopped;
    } else {
        recovery.outcome = Recovery::Outcome::Failed;
        recovery.problem = problem;
    }
    return recovery;
}
