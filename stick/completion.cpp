#include "completion.h"

#include "previousinstallation.h"
#include "recordfile.h"
#include "workpost.h"

#include <QDebug>
#include <QPointer>

Completion::Completion(Stick stick, std::optional<SignedRelease> release, std::optional<InstallJournal> journal,
                       QObject *parent)
    : ThreadJob(parent), m_stick(std::move(stick)), m_release(std::move(release)), m_journal(std::move(journal))
{
}

QString Completion::leftover() const
{
    return m_outcome->leftover;
}

QString Completion::undoProblem() const
{
    return m_outcome->undoProblem;
}

void Completion::doStart()
{
    const QPointer<Completion> self(this);
    runOnThread([self, stick = m_stick, release = m_release, journal = m_journal,
                 outcome = m_outcome](const JobControl &control) {
        if (!stick.isStillThere())
            return JobResult::of(WentAway, QStringLiteral("the stick is not there"));
        const QString root = stick.root();
        if (!journal) {
            // The files are in place; the next Install writes the record.
            if (release && !writeReleaseRecord(root, *release))
                return JobResult::of(RecordFailed);
            return JobResult::of(Done);
        }
        InstallJournal complete = *journal;
        // Read back and still Extracting: a record that cannot be written puts the old
        // installation back, its record with it.
        if (release && !writeReleaseRecord(root, *release)) {
            outcome->undoProblem = PreviousInstallation::undo(root, complete);
            return JobResult::of(RecordFailed);
        }
        // Every file of the new installation is in place and flushed: the old one goes.
        complete.state = InstallJournal::State::Complete;
        QString error;
        if (!complete.write(root, &error)) {
            // Until the journal says so, a start after a kill would put the old one back.
            qWarning().noquote() << "the journal cannot be written:" << error;
            complete.state = InstallJournal::State::Extracting;
            outcome->undoProblem = PreviousInstallation::undo(root, complete);
            return JobResult::of(JournalFailed, error);
        }
        postToJob(self, [](Completion *job) { emit job->cleanupStarted(); });
        const PreviousInstallation::Cleanup cleanup =
            PreviousInstallation::finish(root, complete, [&control] { return !control.cancelAsked(); });
        if (!cleanup.error.isEmpty())
            qWarning().noquote() << "clean-up:" << cleanup.error;
        outcome->leftover = cleanup.leftover;
        return JobResult::of(cleanup.stopped ? Cancelled : Done);
    });
}
