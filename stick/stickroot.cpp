/*
 * Reaches things on the stick by walking their path part by part, and deletes, moves, creates or
 * lists them only through real folders of the root's volume. problem() checks the text and then
 * the parent folders, kind() adds the last part, and the operations consult these before they
 * change the disk. Folders found real are remembered in m_realFolders, shared by all the checks,
 * so removeFolder() and move() call forget() before they act.
 */
#include "stickroot.h"

#include "stickpath.h"

#include <QDebug>
#include <QDir>
#include <QFile>

namespace {

std::wstring native(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

} // namespace

StickRoot::StickRoot(const QString &root)
    : m_root(root)
{
    // "E:" alone names the current folder of that drive, not its root.
    const PathInfo info = pathInfo(native(root + QLatin1Char('/')));
    // Zero when the root is not a folder; the volume comparisons in realFolder() and kind() are
    // then skipped.
    m_volume = info.kind == PathKind::Folder ? info.volume : 0;
}

QString StickRoot::filePath(const QString &relative) const
{
    return relative.isEmpty() ? m_root : m_root + QLatin1Char('/') + relative;
}

QString StickRoot::textProblem(const QString &relative)
{
    if (relative.isEmpty())
        return QStringLiteral("an empty name");
    if (relative.contains(QLatin1Char('\\')))
        return QStringLiteral("a backslash");
    if (relative.startsWith(QLatin1Char('/')))
        return QStringLiteral("an absolute path");
    if (relative.contains(QLatin1Char(':')))
        return QStringLiteral("a drive or a stream");
    if (relative.contains(QChar(0)))
        return QStringLiteral("a NUL character");
    // split() keeps empty parts, so "a//b" and "a/" both fail in the loop.
    const QStringList parts = relative.split(QLatin1Char('/'));
    for (const QString &part : parts) {
        if (part.isEmpty())
            return QStringLiteral("an empty part");
        if (part == QLatin1String(".") || part == QLatin1String(".."))
            return QStringLiteral("a \"%1\" part").arg(part);
    }
    return QString();
}

bool StickRoot::realFolder(const QString &relative) const
{
    if (relative.isEmpty() || m_realFolders.contains(relative))
        return true;
    const PathInfo info = pathInfo(native(filePath(relative)));
    // Another volume below the stick's root is a mount point: not the stick's.
    if (info.kind != PathKind::Folder || (m_volume != 0 && info.volume != m_volume))
        return false;
    // Only a positive answer is remembered: a folder missing now is looked up again once
    // makeFolders() has made it.
    m_realFolders.insert(relative);
    return true;
}

void StickRoot::forget(const QString &relative) const
{
    // With the slash, forgetting "a" drops "a/b" as well but keeps "ab".
    const QString below = relative + QLatin1Char('/');
    for (auto it = m_realFolders.begin(); it != m_realFolders.end();) {
        if (*it == relative || it->startsWith(below))
            it = m_realFolders.erase(it);
        else
            ++it;
    }
}

QStringList StickRoot::foldersOnTheWay(const QString &relative)
{
    QStringList folders;
    // A path with a leading slash yields no folders, as the loop ends at position 0.
    for (qsizetype at = relative.indexOf(QLatin1Char('/')); at > 0; at = relative.indexOf(QLatin1Char('/'), at + 1))
        folders.append(relative.left(at));
    return folders;
}

QString StickRoot::problem(const QString &relative) const
{
    const QString text = textProblem(relative);
    if (!text.isEmpty())
        return text;
    for (qsizetype at = relative.indexOf(QLatin1Char('/')); at >= 0; at = relative.indexOf(QLatin1Char('/'), at + 1)) {
        const QString folder = relative.left(at);
        if (realFolder(folder))
            continue;
        // A missing folder holds nothing to follow; whatever makes it checks it then.
        if (pathInfo(native(filePath(folder))).kind == PathKind::Missing)
            return QString();
        return QStringLiteral("%1 is not a folder of the stick").arg(QDir::toNativeSeparators(filePath(folder)));
    }
    return QString();
}

StickRoot::Kind StickRoot::kind(const QString &relative) const
{
    // The empty path has a text problem too, so the root itself is Other and can be neither
    // removed nor moved.
    if (!problem(relative).isEmpty())
        return Kind::Other;
    const PathInfo info = pathInfo(native(filePath(relative)));
    switch (info.kind) {
    case PathKind::Missing:
        return Kind::Missing;
    case PathKind::File:
        return Kind::File;
    case PathKind::Folder:
        // As a Link, a folder of another volume is never walked into by removeTree().
        if (m_volume != 0 && info.volume != m_volume)
            return Kind::Link;
        m_realFolders.insert(relative);
        return Kind::Folder;
    case PathKind::Link:
        return Kind::Link;
    case PathKind::Other:
    case PathKind::Unknown:
        break;
    }
    return Kind::Other;
}

bool StickRoot::removeFile(const QString &relative) const
{
    const Kind what = kind(relative);
    if (what == Kind::Missing)
        return true;
    // kind() says Other both for a blocked way and for an object that is no file, folder or link.
    // Asking problem() again tells them apart: only the second goes on to the deletion.
    if (what == Kind::Folder || !problem(relative).isEmpty())
        return false;
    const QString path = filePath(relative);
    // Not for a link, where changing permissions can act on its target.
    if (what == Kind::File) {
        // The installer's own files may carry the read-only attribute (an Autorun.inf often does).
        const QFile::Permissions permissions = QFile::permissions(path);
        if (permissions && !(permissions & QFile::WriteOwner))
            QFile::setPermissions(path, permissions | QFile::WriteOwner);
    }
    if (QFile::remove(path))
        return true;
    // A junction, or a link to a folder on Windows, goes as a folder: the link, not what it
    // leads to.
    return what == Kind::Link && QDir().rmdir(path);
}

bool StickRoot::removeFolder(const QString &relative) const
{
    if (kind(relative) != Kind::Folder)
        return false;
    // If rmdir then fails, the folder merely costs one more lookup.
    forget(relative);
    return QDir().rmdir(filePath(relative));
}

bool StickRoot::removeTree(const QString &relative, const std::function<void()> &tick) const
{
    if (tick)
        tick();
    switch (kind(relative)) {
    case Kind::Missing:
        return true;
    case Kind::Folder:
        break;
    case Kind::File:
    case Kind::Link:
    case Kind::Other:
        return removeFile(relative);
    }
    bool removed = true;
    const QStringList names = entries(relative);
    // The recursive call stands left of &&, so one failed deletion does not keep the remaining
    // names from being tried.
    for (const QString &name : names)
        removed = removeTree(relative + QLatin1Char('/') + name, tick) && removed;
    return removeFolder(relative) && removed;
}

void StickRoot::removeEmptyFolders(const QString &relative) const
{
    if (kind(relative) != Kind::Folder)
        return;
    const QStringList names = entries(relative);
    for (const QString &name : names) {
        const QString inside = relative + QLatin1Char('/') + name;
        if (kind(inside) == Kind::Folder)
            removeEmptyFolders(inside);
    }
    // rmdir refuses a folder that still holds something, which is how the non-empty ones stay.
    removeFolder(relative);
}

bool StickRoot::makeFolders(const QString &relative) const
{
    if (relative.isEmpty())
        return true;
    if (!textProblem(relative).isEmpty())
        return false;
    const QStringList parts = relative.split(QLatin1Char('/'));
    QString folder;
    for (const QString &part : parts) {
        folder += (folder.isEmpty() ? QString() : QStringLiteral("/")) + part;
        if (realFolder(folder))
            continue;
        // Only a missing part is made; a file or link in its place ends the walk. The second
        // realFolder() looks at what now stands there and remembers it. Folders made before a
        // failure stay.
        if (pathInfo(native(filePath(folder))).kind != PathKind::Missing || !QDir().mkdir(filePath(folder))
            || !realFolder(folder))
            return false;
    }
    return true;
}

bool StickRoot::move(const QString &from, const QString &to) const
{
    if (!problem(from).isEmpty() || !problem(to).isEmpty())
        return false;
    const Kind what = kind(from);
    // The target must be missing, so a move never replaces anything knowingly.
    if (what == Kind::Missing || what == Kind::Other || kind(to) != Kind::Missing)
        return false;
    const qsizetype slash = to.lastIndexOf(QLatin1Char('/'));
    if (slash > 0 && !makeFolders(to.left(slash)))
        return false;
    // Otherwise the old name and the folders below it would still pass realFolder() without a look
    // at the disk.
    forget(from);
    // A rename on the volume: never a copy, which would read through a link.
    return QDir().rename(filePath(from), filePath(to));
}

QStringList StickRoot::entries(const QString &relative) const
{
    // The root is let through unasked, because kind() answers Other for the empty path.
    if (!relative.isEmpty() && kind(relative) != Kind::Folder)
        return {};
    return QDir(filePath(relative)).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}
