#include "recordfile.h"

#include "datafile.h"
#include "hiddenfile.h"
#include "releaserecord.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

bool writeReleaseRecord(const QString &installRoot, const SignedRelease &release)
{
    // Written whole or not at all: a stick pulled meanwhile keeps the record it had.
    const QString path = installRoot + QLatin1Char('/') + ReleaseRecord::fileName();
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
