/*
 * Keeps the journal of an installation as a JSON file on the stick and judges whether its names
 * may be acted on. write() stores what serialized() builds, and read() turns it back into a
 * journal with the same defaults for absent keys. Reading checks the form only, so a caller runs
 * untrusted() before it moves or deletes anything by these names, and beyondRelease() to hold them
 * against the signed release. Both return the first bad name, or an empty string when there is
 * none.
 */
#include "installjournal.h"

#include "datafile.h"
#include "hiddenfile.h"
#include "releasemanifest.h"
#include "releaserecord.h"
#include "releasesignature.h"
#include "stickpath.h"
#include "stickroot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>
#include <QThread>

#include <string>

namespace {

// These words are the stored format: read() compares with the same ones, so a change here must be
// made there too, and journals already on sticks would then be refused.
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

// A value that is no array gives an empty list. An item that is no string becomes an empty string
// instead of being dropped, so the count stays the array's, which the check for rename pairs
// relies on.
QStringList stringsOf(const QJsonValue &value)
{
    QStringList strings;
    const QJsonArray array = value.toArray();
    for (const QJsonValue &item : array)
        strings.append(item.toString());
    return strings;
}

// The installer's own names at the root, which no journal name may be or lie in. Compared
// without case: every stick's file system ignores it.
bool isInstallerName(const QString &firstPart)
{
    // isHoldingName() knows lower case only, hence toLower(): ".TAVO-Previous-2" is caught as
    // well.
    return firstPart.compare(InstallJournal::fileName(), Qt::CaseInsensitive) == 0
        || firstPart.compare(ReleaseRecord::fileName(), Qt::CaseInsensitive) == 0
        || InstallJournal::isHoldingName(firstPart.toLower());
}

} // namespace

bool InstallJournal::isHoldingName(const QString &name)
{
    // The number has one to six digits and no leading zero: "-2" and "-999999" match, "-02" and
    // "-1000000" do not.
    static const QRegularExpression pattern(QStringLiteral("^\\.tavo-previous(-[1-9][0-9]{0,5})?$"));
    return pattern.match(name).hasMatch();
}

QByteArray InstallJournal::serialized() const
{
    QJsonObject object{{QStringLiteral("state"), QLatin1String(stateName(state))},
                       {QStringLiteral("moved"), QJsonArray::fromStringList(moved)},
                       {QStringLiteral("written"), QJsonArray::fromStringList(written)},
                       {QStringLiteral("created"), QJsonArray::fromStringList(created)}};
    // A journal an earlier build wrote has neither: the holding folder is then the first one.
    if (holding != holdingName())
        object.insert(QStringLiteral("holding"), holding);
    if (!leftovers.isEmpty())
        object.insert(QStringLiteral("leftovers"), QJsonArray::fromStringList(leftovers));
    // Each rename is stored as a pair, [from, to], in the order done, because an undo walks the
    // list backwards.
    if (!renamed.isEmpty()) {
        QJsonArray renames;
        for (const Rename &rename : renamed)
            renames.append(QJsonArray{rename.from, rename.to});
        object.insert(QStringLiteral("renamed"), renames);
    }
    // The manifest is stored only together with its release. An empty release is left out
    // altogether, since read() refuses a "release" key with nothing in it.
    if (!release.isEmpty()) {
        object.insert(QStringLiteral("release"), release);
        object.insert(QStringLiteral("manifest"), QString::fromUtf8(manifest));
    }
    if (record)
        object.insert(QStringLiteral("record"), true);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

bool InstallJournal::write(const QString &root, QString *error) const
{
    const QByteArray content = serialized();
    // Checked before anything on the stick is touched, so a journal already there stays as it is
    // and stays hidden.
    if (content.size() > sizeLimit) {
        if (error)
            *error = QStringLiteral("the journal would take %1 bytes, more than the %2 any journal may")
                         .arg(content.size())
                         .arg(sizeLimit);
        return false;
    }
    const QString path = pathOf(root);
    const std::wstring nativePath = QDir::toNativeSeparators(path).toStdWString();
    if (!clearForDataFile(path)) {
        if (error)
            *error = QStringLiteral("something else than a file is at %1").arg(QDir::toNativeSeparators(path));
        return false;
    }
    // Windows may refuse to replace a hidden file.
    const bool replacing = QFile::exists(path);
    if (replacing)
        setFileHidden(nativePath, false);
    // A scanner or an indexer that has the journal open keeps it from being replaced for a
    // moment: a few attempts before the installation gives up.
    bool written = false;
    QString reason;
    // At most five attempts with 50 ms between them, so 200 ms of waiting in all. Each takes a new
    // QSaveFile, and one that is not committed leaves the old journal in place.
    for (int attempt = 0; attempt < 5 && !written; ++attempt) {
        if (attempt > 0)
            QThread::msleep(50);
        QSaveFile file(path);
        // A short write stops the chain before commit(), so a partial journal never replaces a
        // whole one.
        written = file.open(QIODevice::WriteOnly) && file.write(content) == content.size() && file.commit();
        reason = file.errorString();
    }
    // Done after a failure too: the old journal, made visible above, has to be hidden again.
    setFileHidden(nativePath, true);
    if (!written && error)
        *error = reason;
    return written;
}

// There are three outcomes: nothing when the file is missing, with *error left untouched; a
// journal with *error set, perhaps only partly filled and not to be acted on; or a full journal
// with *error empty. Unlike in write(), error must not be null.
std::optional<InstallJournal> InstallJournal::read(const QString &root, QString *error)
{
    const QString path = pathOf(root);
    InstallJournal journal;
    const auto refuse = [&](const QString &reason) {
        *error = reason;
        return std::optional<InstallJournal>(journal);
    };
    std::string content;
    switch (readRegularFile(QDir::toNativeSeparators(path).toStdWString(), std::size_t(sizeLimit), &content)) {
    case ReadResult::Read:
        break;
    case ReadResult::Missing:
        return std::nullopt;
    case ReadResult::NotRegular:
        return refuse(QStringLiteral("%1 is not a file").arg(QDir::toNativeSeparators(path)));
    case ReadResult::TooLarge:
        return refuse(QStringLiteral("%1 is larger than any journal").arg(QDir::toNativeSeparators(path)));
    case ReadResult::Failed:
        return refuse(QStringLiteral("%1 cannot be read").arg(QDir::toNativeSeparators(path)));
    }
    // fromRawData() does not copy, so content has to live until the parsing is done. Text that is
    // not a JSON object gives an empty object, which has no state and is refused below.
    const QJsonObject object =
        QJsonDocument::fromJson(QByteArray::fromRawData(content.data(), qsizetype(content.size()))).object();
    const QString state = object.value(QLatin1String("state")).toString();
    if (state == QLatin1String("setting-aside"))
        journal.state = State::SettingAside;
    else if (state == QLatin1String("extracting"))
        journal.state = State::Extracting;
    else if (state == QLatin1String("complete"))
        journal.state = State::Complete;
    else
        return refuse(QStringLiteral("%1 names no state it knows").arg(QDir::toNativeSeparators(path)));
    // An absent key, or one that is no string, gives the first holding folder, matching what
    // serialized() leaves out.
    journal.holding = object.value(QLatin1String("holding")).toString(holdingName());
    journal.moved = stringsOf(object.value(QLatin1String("moved")));
    journal.written = stringsOf(object.value(QLatin1String("written")));
    journal.created = stringsOf(object.value(QLatin1String("created")));
    journal.leftovers = stringsOf(object.value(QLatin1String("leftovers")));
    const QJsonArray renames = object.value(QLatin1String("renamed")).toArray();
    for (const QJsonValue &rename : renames) {
        const QStringList names = stringsOf(rename);
        if (names.size() != 2)
            return refuse(QStringLiteral("%1 names a rename it does not give").arg(QDir::toNativeSeparators(path)));
        journal.renamed.append({names.at(0), names.at(1)});
    }
    journal.release = object.value(QLatin1String("release")).toObject();
    journal.manifest = object.value(QLatin1String("manifest")).toString().toUtf8();
    journal.record = object.value(QLatin1String("record")).toBool(false);
    // Without this, a release that is empty or no object would look like a journal that never
    // carried one, and beyondRelease() would check nothing.
    if (object.contains(QLatin1String("release")) && journal.release.isEmpty())
        return refuse(QStringLiteral("%1 names a release it does not carry").arg(QDir::toNativeSeparators(path)));
    // The empty error is what tells the caller that the journal is complete.
    error->clear();
    return journal;
}

QString InstallJournal::untrusted(const StickRoot &stick, QString *why) const
{
    // A missing holding folder is no problem: it may not have been made yet, or be gone already.
    const auto holdingProblem = [&stick](const QString &name) -> QString {
        if (!isHoldingName(name))
            return QStringLiteral("not a holding folder's name");
        const StickRoot::Kind kind = stick.kind(name);
        if (kind != StickRoot::Kind::Missing && kind != StickRoot::Kind::Folder)
            return QStringLiteral("not a folder of the stick");
        return QString();
    };
    // An empty name is returned as two quotation marks, because an empty result would mean that
    // every name is fine.
    const auto bad = [why](const QString &name, const QString &reason) {
        if (why)
            *why = reason;
        return name.isEmpty() ? QStringLiteral("\"\"") : name;
    };
    // The holding folder comes first, as the paths of the moved items are built on it below.
    for (const QString &name : QStringList{holding} + leftovers) {
        const QString problem = holdingProblem(name);
        if (!problem.isEmpty())
            return bad(name, problem);
    }
    for (const QStringList *list : {&moved, &written, &created}) {
        for (const QString &name : *list) {
            // The checks run from the text alone to the stick itself, and the first problem found
            // is kept. Only the first part is compared with the installer's names, so
            // ".tavo-previous/x" is refused because of its folder.
            QString problem = StickRoot::textProblem(name);
            if (problem.isEmpty() && isInstallerName(name.section(QLatin1Char('/'), 0, 0)))
                problem = QStringLiteral("the installer's own %1").arg(name.section(QLatin1Char('/'), 0, 0));
            if (problem.isEmpty())
                problem = stick.problem(name);
            // A moved item travels between two places, so its path inside the holding folder must
            // hold up as well.
            if (problem.isEmpty() && list == &moved)
                problem = stick.problem(holding + QLatin1Char('/') + name);
            if (!problem.isEmpty())
                return bad(name, problem);
        }
    }
    for (const Rename &rename : renamed) {
        // The same place in another case: nothing else can be reached by it.
        const qsizetype slash = rename.to.lastIndexOf(QLatin1Char('/'));
        QString problem;
        // "Windows/Audio" to "Windows/audio" passes. "windows/audio" to "Windows/audio" does not,
        // as the folder part must be identical. At the root slash is -1, and both folder parts are
        // empty.
        if (rename.from.compare(rename.to, Qt::CaseInsensitive) != 0 || rename.from == rename.to
            || rename.from.left(slash + 1) != rename.to.left(slash + 1))
            problem = QStringLiteral("not a rename to another case");
        for (const QString &name : {rename.from, rename.to}) {
            if (problem.isEmpty())
                problem = StickRoot::textProblem(name);
            if (problem.isEmpty() && isInstallerName(name.section(QLatin1Char('/'), 0, 0)))
                problem = QStringLiteral("the installer's own %1").arg(name.section(QLatin1Char('/'), 0, 0));
            if (problem.isEmpty())
                problem = stick.problem(name);
        }
        if (!problem.isEmpty())
            return bad(rename.to, problem);
    }
    return QString();
}

// Meant to follow untrusted(), which looks at where names lead; this one asks whether the release
// accounts for them. The moved items are not compared, as they belong to the old installation.
QString InstallJournal::beyondRelease(const QList<QByteArray> &publicKeys, QString *why) const
{
    // An empty result here means that nothing was checked, so a caller that needs a check without
    // a release must make its own.
    if (publicKeys.isEmpty() || release.isEmpty())
        return QString();
    const auto bad = [why](const QString &name, const QString &reason) {
        if (why)
            *why = reason;
        return name;
    };
    SignedRelease signedRelease;
    QString reason;
    // The fault lies in no single entry, so the journal's own name is returned.
    if (!readSignedRelease(release, publicKeys, &signedRelease, &reason))
        return bad(fileName(), QStringLiteral("its release: %1").arg(reason));
    // A release signed without a list of files has nothing to check the names against.
    if (!signedRelease.hasManifest())
        return QString();
    const std::optional<ReleaseManifest> listed = ReleaseManifest::read(manifest, signedRelease, &reason);
    if (!listed)
        return bad(fileName(), QStringLiteral("its manifest: %1").arg(reason));
    // Names as the package gives them; folders without their final '/'.
    QSet<QString> files;
    QSet<QString> folders;
    // An entry "Windows/audio/" is kept as "Windows/audio", the form created uses. Folders on the
    // way to an entry count too, even where the manifest has no entry for them.
    for (const ManifestEntry &entry : listed->entries()) {
        QString path = entry.path;
        if (entry.folder) {
            path.chop(1);
            folders.insert(path);
        } else {
            files.insert(path);
        }
        for (const QString &folder : StickRoot::foldersOnTheWay(path))
            folders.insert(folder);
    }
    // Compared with case, as written holds the package's own spelling.
    for (const QString &name : written) {
        if (!files.contains(name))
            return bad(name, QStringLiteral("not a file of release %1").arg(signedRelease.version));
    }
    for (const QString &name : created) {
        if (!folders.contains(name))
            return bad(name, QStringLiteral("not a folder of release %1").arg(signedRelease.version));
    }
    // Only the new name is looked up, as a file or a folder; untrusted() has already tied the old
    // one to it.
    for (const Rename &rename : renamed) {
        if (!files.contains(rename.to) && !folders.contains(rename.to))
            return bad(rename.to, QStringLiteral("not a name of release %1").arg(signedRelease.version));
    }
    return QString();
}

bool InstallJournal::exists(const QString &root)
{
    // Anything at the path counts, a folder or a link included, so this can be true where read()
    // gives an error.
    return pathInfo(QDir::toNativeSeparators(pathOf(root)).toStdWString()).kind != PathKind::Missing;
}

bool InstallJournal::remove(const QString &root)
{
    const QString path = pathOf(root);
    setFileHidden(QDir::toNativeSeparators(path).toStdWString(), false);
    // A journal that was already gone counts as removed: QFile::remove() fails then, but exists()
    // finds nothing.
    return QFile::remove(path) || !exists(root);
}
