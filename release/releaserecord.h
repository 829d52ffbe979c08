#pragma once

#include "releasesignature.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

// Why an offered release may not be installed: it is older than one already had.
struct ReleaseRefusal
{
    enum class Against {
        Stick,      // the release recorded on the stick
        SeenBefore, // the highest this download host has offered before
    };
    Against against = Against::Stick;
    QString offered; // the offered release's version
    QString held;    // the newer one's
};

// The releases this user has already had: the one recorded on the stick and the highest
// serial each download host has offered. A release older than either is refused. The
// record is read here and written by the stick's side (writeReleaseRecord).
class ReleaseRecord
{
public:
    // settingsFile empty: the user's settings of the application.
    ReleaseRecord(const QList<QByteArray> &publicKeys, const QString &settingsFile, const QString &downloadHost);

    // At the stick's root, beside the installation and outside everything the removal deletes.
    static QString fileName() { return QStringLiteral(".tavo-release.json"); }

    std::optional<SignedRelease> onStick(const QString &installRoot) const;
    // Why offered may not be installed on the stick at installRoot; none when it may.
    std::optional<ReleaseRefusal> refusal(const QString &installRoot, const SignedRelease &offered) const;
    // Raises the highest serial seen to release's.
    void remember(const SignedRelease &release) const;

private:
    QList<QByteArray> m_publicKeys;
    QString m_settingsFile;
    QString m_downloadHost;
};
