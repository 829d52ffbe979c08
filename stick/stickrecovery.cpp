/*
 * Runs one recovery at a time on a worker thread. start() resets the result and launches the
 * worker, which recovers only if the volume's identity matches; threadEnded() then joins it and
 * emits finished(). While it runs, the atomic m_stopAsked is the one member that other threads
 * write.
 */
#include "stickrecovery.h"

#include "stickcheck.h"

#include <QThread>

StickRecovery::StickRecovery(const QString &installRoot, const QString &stickIdentity,
                             std::function<QString(const QString &)> volumeIdentity,
                             const QList<QByteArray> &publicKeys, QObject *parent)
    : QObject(parent)
    , m_installRoot(installRoot)
    , m_stickIdentity(stickIdentity)
    , m_volumeIdentity(std::move(volumeIdentity))
    , m_publicKeys(publicKeys)
{
}

StickRecovery::~StickRecovery()
{
    if (!m_thread)
        return;
    m_stopAsked = true;
    // The worker's lambda reads and writes members of this object, so they must outlive it.
    m_thread->wait();
}

void StickRecovery::start()
{
    if (m_thread)
        return;
    m_stopAsked = false;
    m_result = PreviousInstallation::Recovery();
    m_thread.reset(QThread::create([this] {
        m_wentAway = !StickCheck::sameVolume(m_volumeIdentity, m_installRoot, m_stickIdentity);
        if (!m_wentAway)
            m_result = PreviousInstallation::recover(m_installRoot, [this] { return !m_stopAsked; }, m_publicKeys);
    }));
    // Queued to this object's thread: the result is taken there, after the thread's last write.
    connect(m_thread.get(), &QThread::finished, this, &StickRecovery::threadEnded, Qt::QueuedConnection);
    m_thread->start();
}

void StickRecovery::stop()
{
    if (m_thread)
        m_stopAsked = true;
}

void StickRecovery::threadEnded()
{
    if (!m_thread)
        return;
    m_thread->wait();
    m_thread.reset();
    // m_thread is already null here, so a slot may call start() again.
    emit finished();
}
