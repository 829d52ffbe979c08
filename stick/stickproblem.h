#pragma once

#include <QString>
#include <QtGlobal>

// What keeps the stick from taking the package, found before anything changes; the view
// puts it in the user's words.
struct StickProblem
{
    enum class Kind {
        None,
        NotFound,       // nothing at the stick's root
        NotAFolder,     // a file at the stick's root
        WriteProtected,
        NeedsRoom,      // megabytes more than the stick has free
        NameTooLong,    // entry (folder: a folder's), with the temporary suffix a file gets
        PathTooLong,    // entry (folder: a folder's)
        TooLargeForFat, // entry, 4 GiB or more
        Interrupted,    // a journal of an installation not put right
        CaseClash,      // entry and other, which the stick takes for one
    };

    Kind kind = Kind::None;
    QString entry; // a path of the package, '/'-separated, a folder's without its '/'
    QString other;
    bool folder = false;
    quint64 megabytes = 0;

    bool isNone() const { return kind == Kind::None; }
    // For the log.
    QString describe() const
    {
        return QStringLiteral("problem %1 %2 %3 %4").arg(int(kind)).arg(entry, other).arg(megabytes);
    }
};
