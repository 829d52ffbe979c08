/*
 * Runs PreviousInstallation::recover() on a worker thread and translates its outcome into this
 * job's code. The full Recovery goes into an object shared with the thread, for the caller to read
 * beside the code.
 */
#include "stickrecovery.h"

#include "installjournal.h"

#include <QDir>

StickRecovery::StickRecovery(const Stick &stick, const QList<QByteArray> &publicKeys, QObject *parent)
    : ThreadJob(parent)
    , m_stick(stick)
    , m_publicKeys(publicKeys)
    , m_recovery(std::make_shared<PreviousInstallation::Recovery>())
{
}

void StickRecovery::doStart()
{
    runOnThread([stick = m_stick, publicKeys = m_publicKeys, recovery = m_recovery](const JobControl &control) {
        // On this way out recover() is not called and the shared Recovery keeps its initial
        // values.
        if (!stick.isStillThere())
            return JobResult::of(Code::WentAway);
        *recovery = PreviousInstallation::recover(stick.root(), [&control] { return !control.cancelAsked(); },
                                                  publicKeys);
        using Outcome = PreviousInstallation::Recovery::Outcome;
        JobResult result;
        switch (recovery->outcome) {
        case Outcome::Nothing:
            result = JobResult::of(Code::Nothing);
            break;
        case Outcome::Recovered:
            result = JobResult::of(Code::Recovered);
            break;
        case Outcome::Untrusted:
            result = JobResult::of(Code::Untrusted, recovery->problem);
            result.entry = recovery->entry;
            // The path names the journal itself, while entry holds the name in it that was
            // refused.
            result.path = QDir::toNativeSeparators(stick.root() + QLatin1Char('/') + InstallJournal::fileName());
            break;
        // The callback given to recover() answers whether to go on, so it turns false once a
        // cancel is asked for; a stop is therefore reported as Cancelled.
        case Outcome::Stopped:
            result = JobResult::of(Code::Cancelled, recovery->problem);
            break;
        case Outcome::Failed:
            result = JobResult::of(Code::Failed, recovery->problem);
            break;
        }
        return result;
    });
}
