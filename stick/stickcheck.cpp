/*
 * Decides on a worker thread whether the package can go onto the stick, and whether the
 * installation already there can be set aside or has to be deleted first. The checks run in a
 * fixed order and the first one that fails ends the job with its own code, so later ones may rely
 * on what earlier ones settled. Findings go into a Result shared between the job object and the
 * thread's function. Between the steps the run looks for a cancel, and when there is room for both
 * installations it also leaves the finished journal plan in that Result.
 */
#include "stickcheck.h"

#include "entrylimits.h"
#include "previousinstallation.h"

#include <QDebug>
#include <QDir>

StickCheck::StickCheck(const Stick &stick, std::function<DriveSpace(const QString &)> driveSpace,
                       const QStringList &entryPaths, const QList<quint64> &entrySizes,
                       std::function<quint64(quint64)> spaceNeeded, const QStringList &kept, QObject *parent)
    : ThreadJob(parent)
    , m_input{stick, std::move(driveSpace), entryPaths, entrySizes, std::move(spaceNeeded), kept, {}}
    , m_check(std::make_shared<Result>())
{
}

void StickCheck::doStart()
{
    // The function takes its own copy of the input and a share of the result, so it does not reach
    // into this object while it runs. A setCarried() after this point no longer has an effect on
    // the run.
    runOnThread(
        [input = m_input, check = m_check](const JobControl &control) { return run(input, control, check.get()); });
}

bool StickCheck::interruptedInstallation(const QString &installRoot)
{
    QString journalError;
    const std::optional<InstallJournal> earlier = InstallJournal::read(installRoot, &journalError);
    // Only a journal that read() returned can count. It is harmless when it came without an error,
    // is Complete and names nothing in moved or written; a Complete one with a single path left in
    // moved still counts as interrupted.
    if (!earlier
        || (journalError.isEmpty() && earlier->state == InstallJournal::State::Complete && earlier->moved.isEmpty()
            && earlier->written.isEmpty()))
        return false;
    qWarning().noquote() << "an interrupted installation is still on the stick" << journalError;
    return true;
}

JobResult StickCheck::run(const Input &input, const JobControl &control, Result *found)
{
    Result &result = *found;
    const QString installRoot = input.stick.root();
    const QStringList &entryPaths = input.entryPaths;
    const QStringList &kept = input.kept;
    const std::function<quint64(quint64)> &spaceNeeded = input.spaceNeeded;
    const std::function<DriveSpace(const QString &)> &driveSpace = input.driveSpace;
    // The path stays '/'-separated in the result and gets native separators only in the ending.
    // Without a problem both stay empty.
    const auto ended = [&result](Code outcome, const QString &problem = QString()) {
        result.problem = problem;
        JobResult ending = JobResult::of(outcome);
        if (!problem.isEmpty())
            ending.path = QDir::toNativeSeparators(problem);
        return ending;
    };
    // The caller gets the problem itself through check(), while the ending carries only its log
    // text.
    const auto refused = [&result](const StickProblem &problem) {
        result.stickProblem = problem;
        return JobResult::of(Code::DriveProblem, problem.describe());
    };
    // Comes first because every later check goes by the root path alone and would judge whichever
    // volume is mounted there now.
    if (!input.stick.isStillThere())
        return ended(Code::WentAway);
    if (control.cancelAsked())
        return ended(Code::Cancelled);

    // A journal naming only leftovers is carried on.
    if (interruptedInstallation(installRoot)) {
        StickProblem interrupted;
        interrupted.kind = StickProblem::Kind::Interrupted;
        return refused(interrupted);
    }
    // Names are compared as the stick's file system compares them.
    const Qt::CaseSensitivity caseRule = PreviousInstallation::caseRuleOf(installRoot);
    // Where case is ignored, "Data/a" and "data/A" are one file, and the second entry written
    // would replace the first.
    const StickProblem clash = PreviousInstallation::caseClash(entryPaths, caseRule);
    if (!clash.isNone()) {
        qDebug().noquote() << "the package's names differ in case only:" << clash.entry << clash.other;
        return refused(clash);
    }
    // The items drawn up from this feed conflict(), inUse() and plan() alike. The three have to
    // see the same list, or the plan could move something that was not checked.
    const PreviousInstallation removal(installRoot, caseRule);
    // An update moves only what it replaces or what a whole installation would delete.
    const QStringList items = kept.isEmpty() ? removal.itemsToSetAside(entryPaths)
                                             : removal.itemsToReplace(removal.itemsToSetAside(entryPaths), kept);
    if (control.cancelAsked())
        return ended(Code::Cancelled);
    // Found before anything moves: the old installation is not lost to a package that
    // cannot be written.
    const QString inTheWay = removal.conflict(entryPaths, items);
    if (!inTheWay.isEmpty()) {
        qDebug().noquote() << "in the way:" << inTheWay;
        return ended(Code::InTheWay, inTheWay);
    }
    if (control.cancelAsked())
        return ended(Code::Cancelled);
    // Else found only half-way through the extraction, with the old installation set aside.
    const VolumeLimits limits = VolumeLimits::of(installRoot, driveSpace(installRoot).fileSystemType);
    const StickProblem beyond = entryBeyondLimits(installRoot, entryPaths, input.entrySizes, limits);
    if (!beyond.isNone()) {
        qDebug().noquote() << "limits:" << beyond.describe();
        return refused(beyond);
    }
    if (removal.inUse(items))
        return ended(Code::InUse);
    if (control.cancelAsked())
        return ended(Code::Cancelled);

    // Nothing is removed from a drive that cannot take the package.
    const StickProblem problem = removal.driveProblem(spaceNeeded, driveSpace);
    if (!problem.isNone()) {
        qDebug().noquote() << "drive:" << problem.describe();
        return refused(problem);
    }
    // No room for both is not a refusal: the job still ends with Done, settingAside is false and
    // the journal stays empty.
    result.settingAside = PreviousInstallation::roomForBoth(spaceNeeded, driveSpace(installRoot));
    qDebug().noquote() << (result.settingAside
                               ? "the previous installation is set aside until the new one is complete"
                               : "no room for both installations: the previous one is deleted first");
    if (result.settingAside) {
        result.journal = removal.plan(entryPaths, items);
        // These come from setCarried() and must be in place before the size is measured, since
        // they are part of what is written.
        result.journal.release = input.carried.release;
        result.journal.manifest = input.carried.manifest;
        result.journal.record = input.carried.record;
        // Its largest form (the longest state's name), before anything moves: a journal its
        // reader refuses would leave every later start unable to put the stick right.
        InstallJournal largest = result.journal;
        largest.state = InstallJournal::State::SettingAside;
        // A journal of exactly sizeLimit bytes passes, one byte more does not. On this refusal
        // settingAside and journal are already filled in, so a caller has to go by the code first.
        if (const qint64 size = largest.serializedSize(); size > InstallJournal::sizeLimit) {
            qWarning().noquote() << "the journal would take" << size << "bytes, more than" << InstallJournal::sizeLimit;
            return JobResult::of(Code::TooManyFiles, QString::number(result.journal.written.size()));
        }
    }
    if (control.cancelAsked())
        return ended(Code::Cancelled);
    return ended(Code::Done);
}
