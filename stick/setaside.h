#pragma once

#include "installjournal.h"
#include "previousinstallation.h"
#include "stick.h"
#include "threadjob.h"

#include <functional>

// The old installation moved into its holding folder under the journal
// (PreviousInstallation::setAside), on a thread of its own: the journal is written first,
// the items go one by one, and a cancel seen between two of them, or a failure, puts back
// everything moved.
class SetAside : public ThreadJob
{
    Q_OBJECT

public:
    enum Code {
        Done = JobResult::Done, // all aside; the journal on the stick says Extracting
        Cancelled = JobResult::Cancelled, // what was moved is back
        Failed = 2,   // detail: why; what was moved is back
        WentAway = 3, // another volume, or none, at the stick's root: nothing moved
    };
    Q_ENUM(Code)

    // journal: the plan (PreviousInstallation::plan) with what the installation adds to it.
    SetAside(Stick stick, InstallJournal journal, QObject *parent = nullptr);

    // For tests, before start(): runs on the job's thread after each item moved (moved: how
    // many so far), before the cancel is looked at.
    void setAfterEachItem(std::function<void(int moved)> afterEachItem);

signals:
    // Which files it sets aside now, for the status line; the percentage comes as
    // progress(value, 100), every value in turn.
    void partChanged(PreviousInstallation::Part part);

protected:
    void doStart() override;

private:
    Stick m_stick;
    InstallJournal m_journal;
    std::function<void(int)> m_afterEachItem;
};
