/*
 * Runs the undo as a thread job and turns the problem text it returns into a Code.
 */
#include "undo.h"

#include "previousinstallation.h"

Undo::Undo(Stick stick, InstallJournal journal, QObject *parent)
    : ThreadJob(parent), m_stick(std::move(stick)), m_journal(std::move(journal))
{
}

void Undo::doStart()
{
    // Captures copies, so the job's thread does not read this object's members.
    runOnThread([stick = m_stick, journal = m_journal](const JobControl &control) {
        if (!stick.isStillThere())
            return JobResult::of(WentAway, QStringLiteral("the stick is not there"));
        // Keeps the callback's last answer, which later tells a cancel from a failure.
        bool stopped = false;
        const QString problem = PreviousInstallation::undo(stick.root(), journal, [&] {
            stopped = control.cancelAsked();
            return !stopped;
        });
        // Tested before stopped: with no problem reported, the result is Done even if a cancel was
        // asked.
        if (problem.isEmpty())
            return JobResult::of(Done);
        return JobResult::of(stopped ? Cancelled : Failed, problem);
    });
}
