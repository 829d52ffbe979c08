/*
 * Tells whether the volume at a root is still the one found there, by asking for its identity anew
 * and comparing.
 */
#include "stick.h"

#include <QDebug>

Stick::Stick(QString root, QString identity, VolumeIdentity volumeIdentity, Qt::CaseSensitivity caseRule)
    : m_root(std::move(root)), m_identity(std::move(identity)), m_volumeIdentity(std::move(volumeIdentity)),
      m_caseRule(caseRule)
{
}

Stick Stick::withCaseRule(Qt::CaseSensitivity caseRule) const
{
    Stick stick = *this;
    stick.m_caseRule = caseRule;
    return stick;
}

bool Stick::isStillThere() const
{
    // With no function to ask, the identity is empty and is logged as a drive that is gone.
    const QString now = m_volumeIdentity ? m_volumeIdentity(m_root) : QString();
    if (!m_root.isEmpty() && now == m_identity)
        return true;
    qWarning().noquote() << "stick: found as" << m_identity << "now" << (now.isEmpty() ? QStringLiteral("gone") : now);
    return false;
}
