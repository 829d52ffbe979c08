#pragma once

#include "stick.h"
#include "stickseams.h"
#include "threadjob.h"
#include "installjournal.h"
#include "stickproblem.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

// The checks before anything on the stick changes, on a thread of their own: they look at
// every path the package writes, which on a large release and a slow stick would hold the
// window for a long moment. Still the same volume, nothing in the way, nothing held by a
// running program, room for the package, and the plan of what is set aside.
class StickCheck : public ThreadJob
{
    Q_OBJECT

public:
    enum class Code {
        Done = JobResult::Done,           // nothing stands in the way
        Cancelled = JobResult::Cancelled, // cancel() came first
        WentAway = 2,                     // another volume, or none, at the install root
        InTheWay = 3,                     // path is in the way
        InUse = 4,                        // a running program holds a file the installation replaces
        DriveProblem = 5,                 // check().stickProblem says what
        TooManyFiles = 6,                 // detail: how many files; no journal could name them all
    };
    Q_ENUM(Code)

    struct Result
    {
        QString problem; // InTheWay: the path, '/'-separated
        StickProblem stickProblem;
        // With room for both installations, the old one is set aside under journal.
        bool settingAside = false;
        InstallJournal journal;
    };

    // entrySizes: each entry's size once extracted, beside entryPaths (CkZip::entrySizes).
    // spaceNeeded and driveSpace are called on the check's thread: what they read must not
    // change until finished. kept: for an update that writes only entryPaths, the release's
    // files the stick already holds; they stay, and only what they do not cover is set aside.
    // The check finds the stick's case rule itself.
    StickCheck(const Stick &stick, std::function<DriveSpace(const QString &)> driveSpace,
               const QStringList &entryPaths, const QList<quint64> &entrySizes,
               std::function<quint64(quint64 allocationUnit)> spaceNeeded, const QStringList &kept = {},
               QObject *parent = nullptr);
    // Before start(): what the journal of a set-aside carries besides the plan (the release,
    // its list, whether the record goes aside too); the check measures the whole journal.
    void setCarried(const InstallJournal &carried) { m_input.carried = carried; }

    // Valid once finished has been emitted, not while the check runs.
    const Result &check() const { return *m_check; }

    // The journal at installRoot is of an installation not yet put right: it stays the
    // stick's only record of it, and nothing may take its place. One naming only leftovers is not.
    static bool interruptedInstallation(const QString &installRoot);

protected:
    void doStart() override;

private:
    struct Input
    {
        Stick stick;
        std::function<DriveSpace(const QString &)> driveSpace;
        QStringList entryPaths;
        QList<quint64> entrySizes;
        std::function<quint64(quint64)> spaceNeeded;
        QStringList kept;
        InstallJournal carried;
    };
    static JobResult run(const Input &input, const JobControl &control, Result *result);

    Input m_input;
    std::shared_ptr<Result> m_check;
};
