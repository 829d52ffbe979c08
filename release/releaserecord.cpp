#include "releaserecord.h"

#include "stickpath.h"

#include <QDebug>
#include <QDir>
#include <QJsonDocument>
#include <QSettings>
#include <QUrl>

#include <memory>

namespace {

// The largest document is a few hundred bytes; anything much larger is not ours.
constexpr std::size_t recordLimit = 64 * 1024;

std::unique_ptr<QSettings> openSettings(const QString &file)
{
    if (file.isEmpty())
        return std::make_unique<QSettings>();
    return std::make_unique<QSettings>(file, QSettings::IniFormat);
}

QString settingsGroup(const QString &host)
{
    // One group per host: a test or demonstration host does not raise the real one's.
    return QStringLiteral("releases/") + QString::fromLatin1(QUrl::toPercentEncoding(host));
}

} // namespace

ReleaseRecord::ReleaseRecord(const QList<QByteArray> &publicKeys, const QString &settingsFile,
                             const QString &downloadHost)
    : m_publicKeys(publicKeys)
    , m_settingsFile(settingsFile)
    , m_downloadHost(downloadHost)
{
}

std::optional<SignedRelease> ReleaseRecord::onStick(const QString &installRoot) const
{
    // Read as data only: a regular file, never through a link, never past the bound.
    const QString path = installRoot + QLatin1Char('/') + fileName();
    std::string content;
    const ReadResult read = readRegularFile(QDir::toNativeSeparators(path).toStdWString(), recordLimit, &content);
    if (read == ReadResult::Missing)
        return std::nullopt;
    // A record that cannot be read or checked counts as none: the stick may have been
    // written by a build with other keys, and the highest serial seen still holds.
    SignedRelease release;
    QString reason;
    if (read == ReadResult::NotRegular) {
        reason = QStringLiteral("it is not a file");
    } else if (read == ReadResult::TooLarge) {
        reason = QStringLiteral("it is longer than %1 bytes").arg(recordLimit);
    } else if (read == ReadResult::Failed) {
        reason = QStringLiteral("it cannot be read");
    } else {
        const QJsonObject line = QJsonDocument::fromJson(QByteArray::fromStdString(content))
                                     .object()
                                     .value(QLatin1String("duno6"))
                                     .toObject();
        if (readSignedRelease(line, m_publicKeys, &release, &reason))
            return release;
    }
    qWarning().noquote() << "release record on the stick ignored:" << reason;
    return std::nullopt;
}

std::optional<ReleaseRefusal> ReleaseRecord::refusal(const QString &installRoot, const SignedRelease &offered) const
{
    const std::optional<SignedRelease> stick = onStick(installRoot);
    if (stick && offered.serial < stick->serial) {
        qWarning().noquote() << "version document refused: serial" << offered.serial << "is below the stick's"
                             << stick->serial;
        return ReleaseRefusal{ReleaseRefusal::Against::Stick, offered.version, stick->version};
    }
    const std::unique_ptr<QSettings> settings = openSettings(m_settingsFile);
    settings->beginGroup(settingsGroup(m_downloadHost));
    const qint64 highest = settings->value(QStringLiteral("serial"), 0).toLongLong();
    if (offered.serial < highest) {
        const QString version = settings->value(QStringLiteral("version")).toString();
        qWarning().noquote() << "version document refused: serial" << offered.serial << "is below" << highest
                             << "seen before";
        return ReleaseRefusal{ReleaseRefusal::Against::SeenBefore, offered.version, version};
    }
    return std::nullopt;
}

void ReleaseRecord::remember(const SignedRelease &release) const
{
    const std::unique_ptr<QSettings> settings = openSettings(m_settingsFile);
    settings->beginGroup(settingsGroup(m_downloadHost));
    if (release.serial <= settings->value(QStringLiteral("serial"), 0).toLongLong())
        return;
    settings->setValue(QStringLiteral("serial"), release.serial);
    settings->setValue(QStringLiteral("version"), release.version);
    settings->sync();
    if (settings->status() != QSettings::NoError)
        qWarning().noquote() << "the highest release seen could not be kept in" << settings->fileName();
}
