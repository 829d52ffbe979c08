#pragma once

#include <QString>

#include <functional>

// The stick one run installs onto, as one value handed to every job: where it is mounted,
// which volume the drive search found there, and how its file system compares names. A job
// asks isStillThere() itself before it changes anything.
class Stick
{
public:
    using VolumeIdentity = std::function<QString(const QString &root)>;

    Stick() = default;
    // identity: what volumeIdentity said of root when the drive search found it.
    Stick(QString root, QString identity, VolumeIdentity volumeIdentity,
          Qt::CaseSensitivity caseRule = Qt::CaseInsensitive);

    bool isNull() const { return m_root.isEmpty(); }
    QString root() const { return m_root; }
    QString identity() const { return m_identity; }
    Qt::CaseSensitivity caseRule() const { return m_caseRule; }
    // The same stick, with the rule its file system was found to compare names by.
    Stick withCaseRule(Qt::CaseSensitivity caseRule) const;
    // The volume at root is still the one found; said in the log if not.
    bool isStillThere() const;

private:
    QString m_root;
    QString m_identity;
    VolumeIdentity m_volumeIdentity;
    Qt::CaseSensitivity m_caseRule = Qt::CaseInsensitive;
};
