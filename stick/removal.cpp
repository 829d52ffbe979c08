/*
 * Wraps the blocking PreviousInstallation::remove() as a job: a queued call enters run(), which
 * emits one result on whichever path it ends, while m_previous's signals are passed on as the
 * job's own.
 */
#include "removal.h"

Removal::Removal(Stick stick, QObject *parent)
    : Job(parent), m_stick(std::move(stick)), m_previous(m_stick.root(), m_stick.caseRule())
{
    connect(&m_previous, &PreviousInstallation::partChanged, this, &Removal::partChanged);
    connect(&m_previous, &PreviousInstallation::progressChanged, this, [this](int value) { emit progress(value, 100); });
}

void Removal::doStart()
{
    // Its events are handled inside it: it runs from the loop, not from the caller of start().
    QMetaObject::invokeMethod(this, &Removal::run, Qt::QueuedConnection);
}

void Removal::doCancel()
{
    // Only a request: the result still comes from run(), after remove() has returned.
    m_previous.cancel();
}

void Removal::run()
{
    // A cancel may come while the call is still queued; ending here deletes nothing.
    if (cancelAsked()) {
        emitResult(JobResult::of(Cancelled));
        return;
    }
    if (!m_stick.isStillThere()) {
        emitResult(JobResult::of(WentAway));
        return;
    }
    switch (m_previous.remove()) {
    case PreviousInstallation::Result::Removed:
        emitResult(JobResult::of(Done));
        return;
    case PreviousInstallation::Result::Cancelled:
        emitResult(JobResult::of(Cancelled));
        return;
    case PreviousInstallation::Result::Failed:
        emitResult(JobResult::of(Failed));
        return;
    }
}
