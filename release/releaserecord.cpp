#include "releaserecord.h"

#include "datafile.h"
#include "hiddenfile.h"
#include "stickpath.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSaveFile>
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

bool ReleaseRecord::writeToStick(const QString &installRoot, const SignedRelease &release) const
{
    // Written whole or not at all: a stick pulled meanwhile keeps the record it had.
    const QString path = installRoot + QLatin1Char('/') + fileName();
    const std::wstring nativePath = QDir::toNativeSeparators(path).toStdWString();
    if (!clearForDataFile(path)) {
        qWarning().noquote() << "the release record could not be written to the stick: something else is at"
                             << QDir::toNativeSeparators(path);
        return false;
    }
    QSaveFile file(path);
    const QByteArray content =
        QJsonDocument(QJsonObject{{QStringLiteral("duno6"), release.line}}).toJson(QJsonDocument::Compact);
    bool written = file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
    // Windows may refuse to replace a hidden file.
    const bool replacing = QFile::exists(path);
    if (written && replacing)
        setFileHidden(nativePath, false);
    written = written && file.commit();
    const bool hidden = (written || replacing) && setFileHidden(nativePath, true);
    if (!written) {
        qWarning().noquote() << "the release record could not be written to the stick:" << file.errorString();
        return false;
    }
    // A record left visible is still the stick's record.
    if (!hidden)
        qWarning().noquote() << "the release record on the stick could not be hidden";
    return true;
}
