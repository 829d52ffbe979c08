#pragma once

#include "installjournal.h"
#include "releasesignature.h"
#include "stick.h"
#include "threadjob.h"

#include <optional>

// The end of a good extraction, on a thread of its own: the new release record, and where
// the old installation was set aside, the journal as Complete and then the clean-up of the
// holding folders. A record or a journal that cannot be written puts the old installation
// back first. A cancel stops only the clean-up, which the next start then finishes.
class Completion : public ThreadJob
{
    Q_OBJECT

public:
    enum Code {
        Done = JobResult::Done,
        Cancelled = JobResult::Cancelled, // installed; the clean-up stopped, the journal stays Complete
        RecordFailed = 2,  // the record could not be written; undoProblem() after a set-aside
        JournalFailed = 3, // detail: why the journal could not say Complete; undoProblem()
        WentAway = 4,      // another volume, or none, at the stick's root: nothing written or undone
    };
    Q_ENUM(Code)

    // release: what the record names, none to write no record; journal: the set-aside's, as
    // on the stick (Extracting), none where nothing was set aside.
    Completion(Stick stick, std::optional<SignedRelease> release, std::optional<InstallJournal> journal,
               QObject *parent = nullptr);

    // Valid once finished. A file of the previous installation the clean-up could not delete.
    QString leftover() const;
    // RecordFailed, JournalFailed after a set-aside: why the old installation could not be
    // put back; empty when it was.
    QString undoProblem() const;

signals:
    // The journal says Complete: the old installation goes now.
    void cleanupStarted();

protected:
    void doStart() override;

private:
    struct Outcome
    {
        QString leftover;
        QString undoProblem;
    };

    Stick m_stick;
    std::optional<SignedRelease> m_release;
    std::optional<InstallJournal> m_journal;
    std::shared_ptr<Outcome> m_outcome = std::make_shared<Outcome>();
};
