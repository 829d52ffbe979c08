#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>

// The one place that decides whether a path on the stick may be touched. Anyone can label a
// stick "TAVO": what it holds is outside input, and a link, a junction or a mount point on
// it may lead to anyone's files. Paths are relative to the stick's root; each part is looked
// at, without following it, as an operation walks down, just before the operation uses it.
// An operation refuses rather than pass a part that is not a real folder of the stick's own
// volume. The last part itself may be a link: it is then removed or moved as the link.
class StickRoot
{
public:
    explicit StickRoot(const QString &root);

    QString root() const { return m_root; }
    // The absolute path of relative, not checked: for messages and for what is only read.
    QString filePath(const QString &relative) const;

    // Why relative cannot name anything below the root as text (absolute, a drive, UNC or
    // backslash form, "." or ".." parts, empty parts); empty when it can.
    static QString textProblem(const QString &relative);
    // The folders relative lies in, outermost first: "a/b/c" lies in "a" and "a/b".
    static QStringList foldersOnTheWay(const QString &relative);
    // Why relative cannot be touched now: its text, or a part on its way that is a link, a
    // junction, a mount point, a file or anything but a real folder of the stick's volume.
    // The last part is not looked at. Empty when it can.
    QString problem(const QString &relative) const;

    enum class Kind { Missing, File, Folder, Link, Other };
    // What relative is, itself; Other also where its way is not the stick's.
    Kind kind(const QString &relative) const;

    // The file or link at relative, read-only ones included; true when it is gone.
    bool removeFile(const QString &relative) const;
    // relative with everything in it, never entering a link, each link removed as itself;
    // tick runs between deletions. True when all of it is gone.
    bool removeTree(const QString &relative, const std::function<void()> &tick = {}) const;
    // The empty folder relative.
    bool removeFolder(const QString &relative) const;
    // The empty folders of relative, deepest first, and relative itself if it ends empty.
    void removeEmptyFolders(const QString &relative) const;
    // Moves from to to on the stick's own volume, making to's folders; false if either way
    // is not the stick's or the rename fails.
    bool move(const QString &from, const QString &to) const;
    // The folders of relative, made where missing.
    bool makeFolders(const QString &relative) const;
    // The names in the real folder relative (hidden and system ones too), none if it is not one.
    QStringList entries(const QString &relative) const;

private:
    bool realFolder(const QString &relative) const;
    void forget(const QString &relative) const;

    QString m_root;
    std::uint64_t m_volume = 0;
    // Folders looked at and found real, so that each name of a long list costs one lookup;
    // dropped when the operation itself removes or moves them.
    mutable QSet<QString> m_realFolders;
};
