/*
 * Keeps the installation journal as a small hidden JSON file at the stick's root. write replaces
 * it through a temporary file, so a failed attempt leaves the earlier journal in place, and read
 * brings it back only after checking its state and every path in it. Callers of read must tell
 * three outcomes apart: no journal, a journal with an error, and a usable one whose error text is
 * empty.
 */
#include "installjournal.h"

#include "hiddenfile.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QThread>

namespace {

// These words are the format on the stick and read() compares against the same ones, so a change
// here must be made there too and leaves older journals unreadable.
const char *stateName(InstallJournal::State state)
{
    switch (state) {
    case InstallJournal::State::SettingAside:
        return "setting-aside";
    case InstallJournal::State::Extracting:
        return "extracting";
    case InstallJournal::State::Complete:
        return "complete";
    }
    return "";
}

QString pathOf(const QString &root)
{
    return root + QLatin1Char('/') + InstallJournal::fileName();
}

// A missing or non-array value gives an empty list. An item that is not a string becomes an empty
// one, which isRelativeInside then refuses.
QStringList stringsOf(const QJsonValue &value)
{
    QStringList strings;
    const QJsonArray array = value.toArray();
    for (const QJsonValue &item : array)
        strings.append(item.toString());
    return strings;
}

// A name from the journal stays below the stick's root.
bool isRelativeInside(const QString &path)
{
    // Backslash and colon are refused on every system, because Windows reads them as a separator
    // and a drive or stream mark.
    if (path.isEmpty() || QDir::isAbsolutePath(path) || path.contains(QLatin1Char('\\'))
        || path.contains(QLatin1Char(':')))
        return false;
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // ".." is refused even where the path would stay inside, as in "a/../b".
    return !parts.isEmpty() && !parts.contains(QStringLiteral("..")) && !parts.contains(QStringLiteral("."));
}

} // namespace

bool InstallJournal::write(const QString &root, QString *error) const
{
    // Here written is the member list; the flag declared further down hides it for the rest of the
    // method.
    const QJsonObject object{{QStringLiteral("state"), QLatin1String(stateName(state))},
                             {QStringLiteral("moved"), QJsonArray::fromStringList(moved)},
                             {QStringLiteral("written"), QJsonArray::fromStringList(written)},
                             {QStringLiteral("created"), QJsonArray::fromStringList(created)}};
    const QByteArray content = QJsonDocument(object).toJson(QJsonDocument::Compact);
    const QString path = pathOf(root);
    const std::wstring nativePath = QDir::toNativeSeparators(path).toStdWString();
    // Windows may refuse to replace a hidden file.
    const bool replacing = QFile::exists(path);
    if (replacing)
        setFileHidden(nativePath, false);
    // A scanner or an indexer that has the journal open keeps it from being replaced for a
    // moment: a few attempts before the installation gives up.
    bool written = false;
    QString reason;
    // Five attempts with four pauses block the calling thread for about 200 ms of waiting at
    // worst.
    for (int attempt = 0; attempt < 5 && !written; ++attempt) {
        if (attempt > 0)
            QThread::msleep(50);
        QSaveFile file(path);
        // Each attempt needs a new QSaveFile. If any step fails, commit does not take effect and
        // the temporary file is discarded with the object.
        written = file.open(QIODevice::WriteOnly) && file.write(content) == content.size() && file.commit();
        reason = file.errorString();
    }
    // Done after a failure as well, since the old journal may still be there with its hidden mark
    // taken off above.
    setFileHidden(nativePath, true);
    if (!written && error)
        *error = reason;
    return written;
}

// error must not be null here, unlike in write. It is left untouched when there is no journal.
std::optional<InstallJournal> InstallJournal::read(const QString &root, QString *error)
{
    QFile file(pathOf(root));
    if (!file.exists())
        return std::nullopt;
    InstallJournal journal;
    const auto refuse = [&](const QString &reason) {
        *error = reason;
        // Returns a value, not nullopt, so a bad journal is not mistaken for none. Its contents
        // may be defaults or half filled: look at error first.
        return std::optional<InstallJournal>(journal);
    };
    // The largest package lists some thousands of names.
    if (!file.open(QIODevice::ReadOnly) || file.size() > 16 * 1024 * 1024)
        return refuse(QStringLiteral("%1 cannot be read").arg(file.fileName()));
    // Broken JSON yields an empty object, so its state is empty and it is refused below.
    const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
    const QString state = object.value(QLatin1String("state")).toString();
    if (state == QLatin1String("setting-aside"))
        journal.state = State::SettingAside;
    else if (state == QLatin1String("extracting"))
        journal.state = State::Extracting;
    else if (state == QLatin1String("complete"))
        journal.state = State::Complete;
    else
        return refuse(QStringLiteral("%1 names no state it knows").arg(file.fileName()));
    journal.moved = stringsOf(object.value(QLatin1String("moved")));
    journal.written = stringsOf(object.value(QLatin1String("written")));
    journal.created = stringsOf(object.value(QLatin1String("created")));
    for (const QStringList *list : {&journal.moved, &journal.written, &journal.created}) {
        for (const QString &path : *list) {
            if (!isRelativeInside(path))
                return refuse(QStringLiteral("%1 names %2, outside the stick").arg(file.fileName(), path));
        }
    }
    // Cleared only after every check, so text left from an earlier call cannot pass for a refusal.
    error->clear();
    return journal;
}

// Tells only that the file is there, not that read() would accept it.
bool InstallJournal::exists(const QString &root)
{
    return QFileInfo::exists(pathOf(root));
}

bool InstallJournal::remove(const QString &root)
{
    const QString path = pathOf(root);
    setFileHidden(QDir::toNativeSeparators(path).toStdWString(), false);
    // A journal that is already gone counts as removed, so calling this twice is harmless.
    return QFile::remove(path) || !QFile::exists(path);
}
