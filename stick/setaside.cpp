/*
 * Moves the old installation aside on a worker thread. doStart() hands that thread its own copies
 * of the stick, the journal and the hook, and the steps post part and percentage back to the job
 * through a guarded pointer. What the thread function returns is the job's result.
 */
#include "setaside.h"

#include "workpost.h"

#include <QPointer>

SetAside::SetAside(Stick stick, InstallJournal journal, QObject *parent)
    : ThreadJob(parent), m_stick(std::move(stick)), m_journal(std::move(journal))
{
}

void SetAside::setAfterEachItem(std::function<void(int moved)> afterEachItem)
{
    m_afterEachItem = std::move(afterEachItem);
}

void SetAside::doStart()
{
    const QPointer<SetAside> self(this);
    runOnThread([self, stick = m_stick, journal = m_journal,
                 afterEachItem = m_afterEachItem](const JobControl &control) {
        if (control.cancelAsked())
            return JobResult::of(Cancelled);
        if (!stick.isStillThere())
            return JobResult::of(WentAway);
        PreviousInstallation::SetAsideSteps steps;
        steps.part = [self](PreviousInstallation::Part part) {
            postToJob(self, [part](SetAside *job) { emit job->partChanged(part); });
        };
        // Each value once, and none lost: a bar shows every step of a short set-aside too.
        int shown = -1;
        // shown can be captured by reference because setAside() runs to its end inside this
        // function. It starts at -1 so that a first 0 passes: 0, 0, 5 posts 0 and 5.
        steps.progress = [self, &shown](int percent) {
            if (percent == shown)
                return;
            shown = percent;
            postToJob(self, [percent](SetAside *job) { emit job->progress(percent, 100); });
        };
        int moved = 0;
        // The hook runs first, so a cancel it causes is seen after that same item.
        steps.cancelled = [&] {
            if (afterEachItem)
                afterEachItem(++moved);
            return control.cancelAsked();
        };
        QString failure;
        switch (PreviousInstallation::setAside(stick.root(), journal, steps, &failure)) {
        case PreviousInstallation::Result::Removed:
            return JobResult::of(Done);
        case PreviousInstallation::Result::Cancelled:
            return JobResult::of(Cancelled);
        case PreviousInstallation::Result::Failed:
            break;
        }
        return JobResult::of(Failed, failure);
    });
}
