#pragma once

#include "previousinstallation.h"
#include "stick.h"
#include "threadjob.h"

#include <QByteArray>
#include <QList>

#include <memory>

// The start's recovery of an interrupted installation, on a thread of its own: a journal
// names any number of files, and the window goes on meanwhile and takes a close.
class StickRecovery : public ThreadJob
{
    Q_OBJECT

public:
    enum class Code {
        Recovered = JobResult::Done,      // the interrupted installation was undone or finished
        Cancelled = JobResult::Cancelled, // stopped at a step, the journal kept for the next start
        WentAway = 2,                     // another volume, or none, at the root: nothing was done
        Nothing = 3,   // no journal, or one of leftovers only that still cannot all go
        Untrusted = 4, // entry: the first name not acted on; path: the journal; nothing changed
        Failed = 5,    // detail: what failed
    };
    Q_ENUM(Code)

    // The recovery acts only while stick.isStillThere().
    explicit StickRecovery(const Stick &stick, const QList<QByteArray> &publicKeys = {}, QObject *parent = nullptr);

    // Valid once finished has been emitted; its outcome beside the code, its entry, problem
    // and leftover.
    const PreviousInstallation::Recovery &recovery() const { return *m_recovery; }

protected:
    void doStart() override;

private:
    Stick m_stick;
    QList<QByteArray> m_publicKeys;
    std::shared_ptr<PreviousInstallation::Recovery> m_recovery;
};
