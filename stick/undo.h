#pragma once

#include "installjournal.h"
#include "stick.h"
#include "threadjob.h"

// What the journal says was begun undone (PreviousInstallation::undo), on a thread of its
// own: the package's files go, the old items come back.
class Undo : public ThreadJob
{
    Q_OBJECT

public:
    enum Code {
        Done = JobResult::Done,
        Cancelled = JobResult::Cancelled, // stopped at a step; the journal stays for the next start
        Failed = 2,   // detail: why not; the journal stays
        WentAway = 3, // another volume, or none, at the stick's root: nothing done
    };
    Q_ENUM(Code)

    Undo(Stick stick, InstallJournal journal, QObject *parent = nullptr);

protected:
    void doStart() override;

private:
    Stick m_stick;
    InstallJournal m_journal;
};
