#pragma once

#include "previousinstallation.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class QThread;

// The start's recovery of an interrupted installation, on a thread of its own: a journal
// names any number of files, and the window goes on meanwhile and takes a close.
class StickRecovery : public QObject
{
    Q_OBJECT

public:
    // The recovery acts only while the volume at installRoot is still stickIdentity.
    StickRecovery(const QString &installRoot, const QString &stickIdentity,
                  std::function<QString(const QString &)> volumeIdentity,
                  const QList<QByteArray> &publicKeys = {}, QObject *parent = nullptr);
    // Stops a running recovery at its next step and waits for its thread.
    ~StickRecovery() override;

    void start();
    // The recovery stops at its next step, the journal kept for the next start.
    void stop();
    bool isRunning() const { return m_thread != nullptr; }
    // True when another volume, or none, was found at the root: nothing was done.
    bool wentAway() const { return m_wentAway; }
    // Valid once finished has been emitted.
    const PreviousInstallation::Recovery &result() const { return m_result; }

signals:
    // On the thread the recovery was started from.
    void finished();

private:
    void threadEnded();

    QString m_installRoot;
    QString m_stickIdentity;
    std::function<QString(const QString &)> m_volumeIdentity;
    QList<QByteArray> m_publicKeys;
    std::unique_ptr<QThread> m_thread;
    std::atomic<bool> m_stopAsked{false};
    bool m_wentAway = false;
    PreviousInstallation::Recovery m_result; // the recovery's thread's until it has ended
};
