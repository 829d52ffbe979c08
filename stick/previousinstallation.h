#pragma once

#include "stickseams.h"
#include "installjournal.h"
#include "stickproblem.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

// What an earlier installation left on the drive: which of its files the removal deletes,
// whether any is in use, whether the drive can take a package once they are gone, and
// the removal itself, on the GUI thread with events handled between deletions. The
// set-aside, the undo and the clean-up run on the threads of their jobs (stick/).
class PreviousInstallation : public QObject
{
    Q_OBJECT

public:
    enum class Result { Removed, Cancelled, Failed };
    Q_ENUM(Result)
    // Which files the removal or the set-aside is at, for the status line.
    enum class Part { WindowsFiles, MacFiles };
    Q_ENUM(Part)

    // caseRule: how the stick's file system compares names (caseRuleOf() tells).
    explicit PreviousInstallation(const QString &installRoot, Qt::CaseSensitivity caseRule = Qt::CaseSensitive,
                                  QObject *parent = nullptr);

    // How the file system at installRoot compares names, found by asking it for a name it
    // was given in another case; where it cannot be asked, as every stick's does: ignoring it.
    static Qt::CaseSensitivity caseRuleOf(const QString &installRoot);
    // path as a key that two names meet in exactly when the stick takes them for one.
    static QString nameKey(const QString &path, Qt::CaseSensitivity caseRule)
    {
        return caseRule == Qt::CaseInsensitive ? path.toCaseFolded() : path;
    }
    // Two of entryPaths the stick would take for one, a file and a folder or two files
    // differing in case only, as entry and other; none when there are none.
    static StickProblem caseClash(const QStringList &entryPaths, Qt::CaseSensitivity caseRule);

    // The files the removal deletes, found without deleting any.
    QStringList files() const;
    // What keeps a package that needs spaceNeeded(allocation unit) bytes from being
    // installed; none when nothing does.
    StickProblem driveProblem(const std::function<quint64(quint64 allocationUnit)> &spaceNeeded,
                         const std::function<DriveSpace(const QString &)> &driveSpace) const;

    // The old installation's items relative to the root (its files, its runtime folders and
    // the bundle as a whole), and every other file the package at entryPaths overwrites.
    QStringList itemsToSetAside(const QStringList &entryPaths) const;
    // items (itemsToSetAside's) narrowed for an update that keeps the files kept (relative,
    // as the package names them, already on the stick byte for byte): a kept file stays, a
    // folder that holds one is gone through name by name, everything else is moved whole.
    QStringList itemsToReplace(const QStringList &items, const QStringList &kept) const;
    // The first place the package at entryPaths cannot be written once items are set
    // aside (a file where it needs a folder, a folder where it has a file, a link on the
    // way), as a path of the stick; empty when there is none.
    QString conflict(const QStringList &entryPaths, const QStringList &items) const;
    // True when a running program holds any of items or of the files and folders in them,
    // hidden, system and read-only ones included.
    bool inUse(const QStringList &items) const;
    // True when the drive has room for the package beside the old installation.
    static bool roomForBoth(const std::function<quint64(quint64 allocationUnit)> &spaceNeeded,
                            const DriveSpace &space);

    // The journal of an installation of entryPaths that sets items aside: into a holding
    // folder nothing else uses, with the leftovers of earlier clean-ups carried on.
    InstallJournal plan(const QStringList &entryPaths, const QStringList &items) const;
    // What the set-aside says and asks on its way, on the thread it runs on.
    struct SetAsideSteps
    {
        std::function<void(Part part)> part;
        std::function<void(int percent)> progress;
        // Asked after each item moved: true when a cancel came.
        std::function<bool()> cancelled;
    };
    // Moves journal.moved into the holding folder, renamed on the same volume, with the
    // removal's texts, progress and cancel points; the journal on the stick says so first.
    // Cancelled or failed (failure says why), everything moved goes back. Removed: all of
    // them are aside and the journal says the extraction may start. No events are handled:
    // it runs on a thread of its own (the SetAside job's).
    static Result setAside(const QString &installRoot, InstallJournal journal, const SetAsideSteps &steps,
                           QString *failure);
    // Undoes what the journal says was begun: the package's files go, the old items come
    // back. Empty when done, else why not (the journal then stays). tick runs between steps;
    // when it returns false the undo stops there, the journal kept for the next start.
    static QString undo(const QString &installRoot, const InstallJournal &journal,
                        const std::function<bool()> &tick = {});

    struct Cleanup
    {
        QString error;    // why the journal could not be settled; empty when it was
        QString leftover; // a file that could not be deleted, if any: it stays, named by the journal
        bool stopped = false; // tick asked to stop; the journal stays for the next start
    };
    // Lets go of the old installation once the new one is complete, and of earlier
    // leftovers; tick runs between deletions, and when it returns false the clean-up stops
    // there. What cannot be deleted stays in its holding folder, which no later installation
    // uses, and the journal says so until it is gone.
    static Cleanup finish(const QString &installRoot, const InstallJournal &journal,
                          const std::function<bool()> &tick = {});

    struct Recovery
    {
        enum class Outcome {
            Nothing,   // no journal, or one of leftovers only that still cannot all go
            Recovered, // the interrupted installation was undone or finished
            Untrusted, // the journal names what the stick must not be changed by; nothing changed
            Stopped,   // tick asked to stop; the journal stays for the next start
            Failed,    // problem says why
        };
        Outcome outcome = Outcome::Nothing;
        QString entry;    // Untrusted: the first name not acted on
        QString problem;  // Untrusted: that name and why, for the log; Failed: what failed
        QString leftover; // a file of the previous installation that could not be deleted
    };
    // Finishes or undoes an installation the journal on the stick says was interrupted, and
    // goes on where an earlier one stopped. Nothing of the stick changes before every name of
    // the journal has been checked. With publicKeys, a journal that carries its release
    // deletes only what that names; one that carries none, only what a removal would.
    static Recovery recover(const QString &installRoot, const std::function<bool()> &tick = {},
                            const QList<QByteArray> &publicKeys = {});
    // Deletes what a kill leaves of the installer's own temporary files at the root (the
    // journal's and the record's atomic writes, the case and the write probes): regular
    // files of exactly those names, never through a link. One listing of the root.
    static void removeTemporaries(const QString &installRoot);

    // Deletes the installation in its fixed order. Returns once it is gone or at the first
    // cancel point after cancel(); partChanged and progressChanged tell the window.
    Result remove();
    // Asked while remove() handles events; the removal goes on to its next cancel point.
    void cancel();
    bool isRunning() const { return m_running; }

    static QStringList nameFilters();
    static QStringList runtimeFolders();

signals:
    void partChanged(PreviousInstallation::Part part);
    void progressChanged(int value);

private:
    QString m_installRoot;
    Qt::CaseSensitivity m_caseRule = Qt::CaseSensitive;
    bool m_running = false;
    bool m_cancelAsked = false;
};
