/*
 * Runs the checks that come before an installation on a worker thread and hands their result back
 * to the thread that owns the object. start() puts run() on the worker; run() takes its steps in a
 * fixed order, and the first that finds an obstacle or a set cancel flag decides the Result. The
 * worker stores that Result as its last act, and threadEnded() joins the worker before it emits
 * finished(), so m_result needs no lock. The atomic cancel flag is what the two threads share
 * while the check runs.
 */
#include "stickcheck.h"

#include "entrylimits.h"
#include "previousinstallation.h"

#include <QDebug>
#include <QDir>
#include <QThread>

StickCheck::StickCheck(const QString &installRoot, const QString &stickIdentity, const StickSeams &seams,
                       QObject *parent)
    : QObject(parent)
    , m_installRoot(installRoot)
    , m_stickIdentity(stickIdentity)
    , m_driveSpace(seams.driveSpace)
    , m_volumeIdentity(seams.volumeIdentity)
{
}

StickCheck::~StickCheck()
{
    // m_thread stays set until threadEnded() has run, so a worker that is done but not yet
    // collected is waited for too; that wait returns at once.
    if (!m_thread)
        return;
    // Set before the wait, or the wait would last for the whole check. The flag is read between
    // steps only, so the step under way is still sat out.
    m_cancelAsked = true;
    m_thread->wait();
}

void StickCheck::start(const QStringList &entryPaths, const QList<quint64> &entrySizes,
                       std::function<quint64(quint64)> spaceNeeded, const QStringList &kept)
{
    // Replacing m_thread here would destroy a QThread that is still running, which Qt treats as
    // fatal.
    if (m_thread)
        return;
    // Both are reset while no worker exists; a flag left from a cancelled check would end the new
    // one at once.
    m_cancelAsked = false;
    m_result = Result();
    // The arguments are captured by value, so the caller's may go away; this stays valid because
    // the destructor waits.
    m_thread.reset(QThread::create([this, entryPaths, entrySizes, spaceNeeded = std::move(spaceNeeded), kept] {
        m_result = run(entryPaths, entrySizes, spaceNeeded, kept);
    }));
    // Queued to this object's thread: the result is taken there, after the thread's last write.
    connect(m_thread.get(), &QThread::finished, this, &StickCheck::threadEnded, Qt::QueuedConnection);
    m_thread->start();
}

void StickCheck::cancel()
{
    if (m_thread)
        m_cancelAsked = true;
}

void StickCheck::threadEnded()
{
    if (!m_thread)
        return;
    m_thread->wait();
    // Cleared before the signal, so that a slot on finished() sees isRunning() false and may call
    // start() again.
    m_thread.reset();
    emit finished();
}

bool StickCheck::interruptedInstallation(const QString &installRoot)
{
    QString journalError;
    const std::optional<InstallJournal> earlier = InstallJournal::read(installRoot, &journalError);
    // Complete with moved and written both empty gives false; Complete with one name left in moved
    // gives true, as does any journal returned together with an error.
    if (!earlier
        || (journalError.isEmpty() && earlier->state == InstallJournal::State::Complete && earlier->moved.isEmpty()
            && earlier->written.isEmpty()))
        return false;
    qWarning().noquote() << "an interrupted installation is still on the stick" << journalError;
    return true;
}

bool StickCheck::sameVolume(const std::function<QString(const QString &)> &volumeIdentity,
                            const QString &installRoot, const QString &identity)
{
    const QString now = volumeIdentity ? volumeIdentity(installRoot) : QString();
    // Without a volumeIdentity function, now is empty and matches only an empty identity.
    if (now == identity)
        return true;
    qWarning().noquote() << "stick: found as" << identity << "now" << (now.isEmpty() ? QStringLiteral("gone") : now);
    return false;
}

StickCheck::Result StickCheck::run(const QStringList &entryPaths, const QList<quint64> &entrySizes,
                                   const std::function<quint64(quint64)> &spaceNeeded,
                                   const QStringList &kept) const
{
    Result result;
    const auto ended = [&result](Outcome outcome, const QString &problem = QString()) {
        result.outcome = outcome;
        result.problem = problem;
        return result;
    };
    const auto refused = [&result](const StickProblem &problem) {
        result.outcome = Outcome::DriveProblem;
        result.stickProblem = problem;
        return result;
    };
    // Comes first, since on another volume every later answer would be about the wrong stick.
    if (!sameVolume(m_volumeIdentity, m_installRoot, m_stickIdentity))
        return ended(Outcome::WentAway);
    if (m_cancelAsked)
        return ended(Outcome::Cancelled);

    // A journal naming only leftovers is carried on.
    if (interruptedInstallation(m_installRoot)) {
        StickProblem interrupted;
        interrupted.kind = StickProblem::Kind::Interrupted;
        return refused(interrupted);
    }
    // Names are compared as the stick's file system compares them.
    const Qt::CaseSensitivity caseRule = PreviousInstallation::caseRuleOf(m_installRoot);
    const StickProblem clash = PreviousInstallation::caseClash(entryPaths, caseRule);
    if (!clash.isNone()) {
        qDebug().noquote() << "the package's names differ in case only:" << clash.entry << clash.other;
        return refused(clash);
    }
    const PreviousInstallation removal(m_installRoot, caseRule);
    // An update moves only what it replaces or what a whole installation would delete.
    const QStringList items = kept.isEmpty() ? removal.itemsToSetAside(entryPaths)
                                             : removal.itemsToReplace(removal.itemsToSetAside(entryPaths), kept);
    if (m_cancelAsked)
        return ended(Outcome::Cancelled);
    // Found before anything moves: the old installation is not lost to a package that
    // cannot be written.
    const QString inTheWay = removal.conflict(entryPaths, items);
    if (!inTheWay.isEmpty()) {
        qDebug().noquote() << "in the way:" << inTheWay;
        return ended(Outcome::InTheWay, inTheWay);
    }
    if (m_cancelAsked)
        return ended(Outcome::Cancelled);
    // Else found only half-way through the extraction, with the old installation set aside.
    const VolumeLimits limits = VolumeLimits::of(m_installRoot, m_driveSpace(m_installRoot).fileSystemType);
    const StickProblem beyond = entryBeyondLimits(m_installRoot, entryPaths, entrySizes, limits);
    if (!beyond.isNone()) {
        qDebug().noquote() << "limits:" << beyond.describe();
        return refused(beyond);
    }
    if (removal.inUse(items))
        return ended(Outcome::InUse);
    if (m_cancelAsked)
        return ended(Outcome::Cancelled);

    // Nothing is removed from a drive that cannot take the package.
    const StickProblem problem = removal.driveProblem(spaceNeeded, m_driveSpace);
    if (!problem.isNone()) {
        qDebug().noquote() << "drive:" << problem.describe();
        return refused(problem);
    }
    result.settingAside = PreviousInstallation::roomForBoth(spaceNeeded, m_driveSpace(m_installRoot));
    qDebug().noquote() << (result.settingAside
                               ? "the previous installation is set aside until the new one is complete"
                               : "no room for both installations: the previous one is deleted first");
    if (result.settingAside)
        result.journal = removal.plan(entryPaths, items);
    // A cancel during the last steps still wins; settingAside and journal may then be filled in,
    // so the outcome has to be looked at first.
    if (m_cancelAsked)
        return ended(Outcome::Cancelled);
    return ended(Outcome::Ready);
}
