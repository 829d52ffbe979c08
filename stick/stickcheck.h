#pragma once

#include "stickseams.h"
#include "installjournal.h"
#include "stickproblem.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

class QThread;

// The checks before anything on the stick changes, on a thread of their own: they look at
// every path the package writes, which on a large release and a slow stick would hold the
// window for a long moment. Still the same volume, nothing in the way, nothing held by a
// running program, room for the package, and the plan of what is set aside.
class StickCheck : public QObject
{
    Q_OBJECT

public:
    enum class Outcome {
        Ready,        // nothing stands in the way
        Cancelled,    // cancel() came first
        WentAway,     // another volume, or none, at the install root
        InTheWay,     // problem is the path
        InUse,        // a running program holds a file the installation replaces
        DriveProblem, // stickProblem says what
    };
    Q_ENUM(Outcome)

    struct Result
    {
        Outcome outcome = Outcome::Cancelled;
        QString problem;
        StickProblem stickProblem;
        // With room for both installations, the old one is set aside under journal.
        bool settingAside = false;
        InstallJournal journal;
    };

    // spaceNeeded is called on the check's thread: what it reads must not change until
    // finished.
    StickCheck(const QString &installRoot, const QString &stickIdentity, const StickSeams &seams,
               QObject *parent = nullptr);
    // Cancels a running check and waits for its thread.
    ~StickCheck() override;

    // entrySizes: each entry's size once extracted, beside entryPaths (CkZip::entrySizes).
    // kept: for an update that writes only entryPaths, the release's files the stick already
    // holds; they stay, and only what they do not cover is set aside.
    void start(const QStringList &entryPaths, const QList<quint64> &entrySizes,
               std::function<quint64(quint64 allocationUnit)> spaceNeeded, const QStringList &kept = {});
    // The check stops at its next step and finishes with Cancelled.
    void cancel();
    bool isRunning() const { return m_thread != nullptr; }
    // Valid once finished has been emitted, not while the check runs.
    const Result &result() const { return m_result; }

    // The journal at installRoot is of an installation not yet put right: it stays the
    // stick's only record of it, and nothing may take its place. One naming only leftovers is not.
    static bool interruptedInstallation(const QString &installRoot);

    // The volume at installRoot is still the one found as identity; said in the log if not.
    static bool sameVolume(const std::function<QString(const QString &)> &volumeIdentity,
                           const QString &installRoot, const QString &identity);

signals:
    // On the thread the check was started from.
    void finished();

private:
    Result run(const QStringList &entryPaths, const QList<quint64> &entrySizes,
               const std::function<quint64(quint64)> &spaceNeeded, const QStringList &kept) const;
    void threadEnded();

    QString m_installRoot;
    QString m_stickIdentity;
    std::function<DriveSpace(const QString &)> m_driveSpace;
    std::function<QString(const QString &)> m_volumeIdentity;
    std::unique_ptr<QThread> m_thread;
    std::atomic<bool> m_cancelAsked{false};
    Result m_result; // the check's thread's until it has ended
};
