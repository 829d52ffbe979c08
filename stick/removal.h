#pragma once

#include "job.h"
#include "previousinstallation.h"
#include "stick.h"

// The old installation deleted in its fixed order (PreviousInstallation::remove()), where
// the drive has no room to set it aside: on the GUI thread, with events handled between
// its deletions, as it always was. It starts from the event loop, never inside start().
class Removal : public Job
{
    Q_OBJECT

public:
    enum Code {
        Done = JobResult::Done,
        Cancelled = JobResult::Cancelled, // at a cancel point of the removal; the rest stays
        Failed = 2,
        WentAway = 3, // another volume, or none, at the stick's root: nothing deleted
    };
    Q_ENUM(Code)

    explicit Removal(Stick stick, QObject *parent = nullptr);

signals:
    // Which files it deletes now, for the status line; the percentage comes as progress(value, 100).
    void partChanged(PreviousInstallation::Part part);

protected:
    void doStart() override;
    void doCancel() override;

private:
    void run();

    Stick m_stick;
    PreviousInstallation m_previous;
};
