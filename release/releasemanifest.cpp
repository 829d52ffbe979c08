/*
 * Turns the bytes of a release's JSON manifest into a ReleaseManifest, or into nothing and one
 * reason. The bytes must first match the size and SHA-256 held in the SignedRelease; only then are
 * they parsed, and the package, the central directory and the entries are checked in that order.
 * Each entry is held against the directory's offset and the end of the entry before it, so these
 * steps cannot be swapped. Checks report to one Reader, which keeps the first fault while its
 * getters go on returning harmless defaults; the manifest is returned only when no fault was
 * recorded.
 */
#include "releasemanifest.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QSet>
#include <QStringList>
#include <QtEndian>

#include <cmath>

namespace {

// Lower bounds from the ZIP format: a local header without its name and extra field, and an end of
// central directory record without its comment.
constexpr qint64 localHeaderSize = 30;
constexpr qint64 endRecordSize = 22;
// JSON numbers are doubles: beyond this, integers are no longer exact.
constexpr double largestExact = 9007199254740992.0;

// Gathers the first fault; later checks see it and stop.
class Reader
{
public:
    // why is borrowed and may be null; a fault is then still recorded, only without its text.
    explicit Reader(QString *why) : m_why(why) {}

    bool failed() const { return m_failed; }
    bool fail(const QString &reason)
    {
        // Only the first reason is kept, because later ones may merely follow from the default
        // that a failed getter returned.
        if (!m_failed && m_why)
            *m_why = m_where + reason;
        m_failed = true;
        return false;
    }
    void setWhere(const QString &where) { m_where = where; }

    QJsonObject object(const QJsonObject &from, const char *name)
    {
        // A missing name gives an undefined value, so it fails like a wrong type. The empty object
        // returned then lets the caller go on looking up names in it without a check of its own.
        const QJsonValue item = from.value(QLatin1String(name));
        if (!item.isObject())
            fail(QStringLiteral("\"%1\" is not an object").arg(QLatin1String(name)));
        return item.toObject();
    }
    qint64 integer(const QJsonObject &from, const char *name)
    {
        const QJsonValue item = from.value(QLatin1String(name));
        // The default of -1 falls outside the accepted range. 12 passes, while 12.5, -1 and the
        // text "12" fail; the 0 returned on failure keeps the caller's sums harmless.
        const double value = item.toDouble(-1);
        if (!item.isDouble() || value < 0 || value > largestExact || std::floor(value) != value) {
            fail(QStringLiteral("\"%1\" is not a number from 0 up").arg(QLatin1String(name)));
            return 0;
        }
        return item.toInteger();
    }
    QString string(const QJsonObject &from, const char *name)
    {
        const QJsonValue item = from.value(QLatin1String(name));
        if (!item.isString())
            fail(QStringLiteral("\"%1\" is not a string").arg(QLatin1String(name)));
        return item.toString();
    }
    // digits lower-case hexadecimal digits, as bytes.
    QByteArray hex(const QJsonObject &from, const char *name, int digits)
    {
        // If string() has failed, text is empty and the length test fails as well, but the first
        // reason stands. A caller can rely on digits / 2 bytes only while failed() is false.
        const QString text = string(from, name);
        bool plain = text.size() == digits;
        for (const QChar c : text)
            plain = plain
                && ((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f')));
        if (!plain)
            fail(QStringLiteral("\"%1\" is not %2 lower-case hexadecimal digits").arg(QLatin1String(name)).arg(digits));
        return QByteArray::fromHex(text.toLatin1());
    }
    bool boolean(const QJsonObject &from, const char *name)
    {
        const QJsonValue item = from.value(QLatin1String(name));
        if (!item.isBool())
            fail(QStringLiteral("\"%1\" is not true or false").arg(QLatin1String(name)));
        return item.toBool();
    }

private:
    QString *m_why;
    QString m_where;
    bool m_failed = false;
};

// As the archive kit names them (zipkit/entryname.cpp; both are held to tests/entry-names.json):
// Windows opens these as devices whatever the folder or extension.
bool isDeviceName(const QString &part)
{
    // Only what stands before the first dot counts, less its trailing spaces and in upper case:
    // "con .tar.gz" gives "con ", then "CON".
    QString base = part.section(QLatin1Char('.'), 0, 0);
    while (base.endsWith(QLatin1Char(' ')))
        base.chop(1);
    base = base.toUpper();
    static const QStringList plain = {QStringLiteral("CON"), QStringLiteral("PRN"), QStringLiteral("AUX"),
                                      QStringLiteral("NUL"), QStringLiteral("CONIN$"), QStringLiteral("CONOUT$")};
    if (plain.contains(base))
        return true;
    // Exactly four characters: "com1.txt" is refused, while "COM10" and "COMA" are ordinary names.
    if (base.size() == 4 && (base.startsWith(QLatin1String("COM")) || base.startsWith(QLatin1String("LPT")))) {
        // The superscript digits count as digits here too.
        const QChar digit = base.at(3);
        return (digit >= QLatin1Char('0') && digit <= QLatin1Char('9')) || digit == QChar(0x00b9)
            || digit == QChar(0x00b2) || digit == QChar(0x00b3);
    }
    return false;
}

// Why path cannot be written below a folder as it stands; empty when it can. Every name the
// kit refuses in a package is refused here too: an update must not take what a whole
// installation would not.
QString pathProblem(const QString &path, bool folder)
{
    if (path.isEmpty())
        return QStringLiteral("the path is empty");
    if (path.startsWith(QLatin1Char('/')))
        return QStringLiteral("the path is absolute");
    if (path.contains(QLatin1Char('\\')))
        return QStringLiteral("the path has a backslash");
    if (path.contains(QLatin1Char(':')))
        return QStringLiteral("the path has a colon (a drive or a stream)");
    for (const QChar c : path) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return QStringLiteral("the path has a control character");
        if (QStringLiteral("<>\"|?*").contains(c))
            return QStringLiteral("the path has a character Windows does not allow in file names");
    }
    // The flag and the final '/' must agree: "docs/" passes only as a folder and "docs" only as a
    // file. Later code relies on this when it chops the last character of a folder's path.
    if (folder != path.endsWith(QLatin1Char('/')))
        return QStringLiteral("the path of a folder, and only of one, ends in '/'");
    const QString bare = folder ? path.chopped(1) : path;
    // split() keeps empty parts, so "a//b" gives "a", "" and "b" and is refused at the second.
    for (const QString &part : bare.split(QLatin1Char('/'))) {
        if (part.isEmpty())
            return QStringLiteral("the path has an empty part");
        if (part == QLatin1String(".") || part == QLatin1String(".."))
            return QStringLiteral("the path has a \"%1\" part").arg(part);
        // Windows drops them, so "x." would land on "x".
        if (part.endsWith(QLatin1Char('.')) || part.endsWith(QLatin1Char(' ')))
            return QStringLiteral("the path has a part ending in a dot or a space");
        if (isDeviceName(part))
            return QStringLiteral("the path has a reserved Windows device name");
    }
    return QString();
}

} // namespace

std::optional<ReleaseManifest> ReleaseManifest::read(const QByteArray &bytes, const SignedRelease &release,
                                                     QString *why)
{
    Reader reader(why);
    if (!release.hasManifest()) {
        reader.fail(QStringLiteral("the release names no manifest"));
        return std::nullopt;
    }
    // The cheap length test comes before the hash, and both come before parsing, so the JSON
    // parser sees only the bytes that the release names.
    if (bytes.size() != release.manifestSize) {
        reader.fail(
            QStringLiteral("the manifest is %1 bytes, not the signed %2").arg(bytes.size()).arg(release.manifestSize));
        return std::nullopt;
    }
    if (QCryptographicHash::hash(bytes, QCryptographicHash::Sha256) != release.manifestSha256) {
        reader.fail(QStringLiteral("the manifest's SHA-256 is not the signed one"));
        return std::nullopt;
    }
    // Signed bytes can still be wrong: a faulty publisher must not make a client go astray.
    reader.setWhere(QStringLiteral("manifest: "));
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        reader.fail(QStringLiteral("not a JSON object"));
        return std::nullopt;
    }
    const QJsonObject top = document.object();
    if (reader.string(top, "format") != QLatin1String("tavo-manifest-v1"))
        reader.fail(QStringLiteral("\"format\" is not tavo-manifest-v1"));
    if (reader.string(top, "version") != release.version)
        reader.fail(QStringLiteral("\"version\" is not the release's"));

    ReleaseManifest manifest;
    const QJsonObject package = reader.object(top, "package");
    manifest.m_packageSize = reader.integer(package, "size");
    manifest.m_packageSha256 = reader.hex(package, "sha256", 64);
    // Skipped after a fault, as the fields may then hold defaults. The package is described both
    // here and in the release, and the two must agree on size and hash.
    if (!reader.failed() && (manifest.m_packageSize != release.size || manifest.m_packageSha256 != release.sha256))
        reader.fail(QStringLiteral("it describes another package than the signed one"));

    const QJsonObject directory = reader.object(top, "directory");
    manifest.m_directoryOffset = reader.integer(directory, "offset");
    manifest.m_directoryLength = reader.integer(directory, "length");
    manifest.m_directorySha256 = reader.hex(directory, "sha256", 64);
    // The directory's range includes the end record and must reach the package's last byte: in a
    // package of 1000 bytes, offset 900 needs length 100. Both numbers are at most 2^53, so their
    // sum fits a qint64.
    if (!reader.failed()
        && (manifest.m_directoryLength < endRecordSize
            || manifest.m_directoryOffset + manifest.m_directoryLength != manifest.m_packageSize))
        reader.fail(QStringLiteral("the central directory does not end the package"));

    const QJsonValue entries = top.value(QLatin1String("entries"));
    if (!entries.isArray())
        reader.fail(QStringLiteral("\"entries\" is not an array"));
    // The entry checks below compare against m_directoryOffset, so nothing goes on to them until
    // the head of the manifest has passed.
    if (reader.failed())
        return std::nullopt;

    QSet<QString> seen;
    // End of the range of the entry before, exclusive; 0 lets the first entry start at the
    // package's first byte.
    qint64 previousEnd = 0;
    const QJsonArray list = entries.toArray();
    for (qsizetype index = 0; index < list.size() && !reader.failed(); ++index) {
        reader.setWhere(QStringLiteral("manifest: entry %1: ").arg(index));
        if (!list.at(index).isObject()) {
            reader.fail(QStringLiteral("not an object"));
            break;
        }
        const QJsonObject item = list.at(index).toObject();
        ManifestEntry entry;
        entry.path = reader.string(item, "path");
        entry.folder = reader.boolean(item, "folder");
        entry.size = reader.integer(item, "size");
        entry.sha256 = reader.hex(item, "sha256", 64);
        const QByteArray crc = reader.hex(item, "crc32", 8);
        // The digits are written most significant first: "000000ff" becomes 255 on any host. The
        // size test keeps qFromBigEndian from reading past a short array after a failed hex().
        entry.crc32 = crc.size() == 4 ? qFromBigEndian<quint32>(crc.constData()) : 0;
        entry.method = int(reader.integer(item, "method"));
        entry.compressed = reader.integer(item, "compressed");
        entry.offset = reader.integer(item, "offset");
        entry.length = reader.integer(item, "length");
        if (reader.failed())
            break;
        // Until here a fault is reported by index, since the path itself might be missing; from
        // here the path names the entry.
        reader.setWhere(QStringLiteral("manifest: entry \"%1\": ").arg(entry.path));
        const QString problem = pathProblem(entry.path, entry.folder);
        if (!problem.isEmpty()) {
            reader.fail(problem);
            break;
        }
        // FAT holds one of "a", "A" and "a/" at a time.
        const QString key = (entry.folder ? entry.path.chopped(1) : entry.path).toCaseFolded();
        if (seen.contains(key)) {
            reader.fail(QStringLiteral("listed twice"));
            break;
        }
        seen.insert(key);
        // The first rule broken decides the reason. With 100 compressed bytes the range needs at
        // least 130; after a range of 0 to 130 the next offset may be 130 or more, so gaps pass
        // but 129 does not. The last range may end exactly where the directory starts.
        if (entry.method != 0 && entry.method != 8)
            reader.fail(QStringLiteral("compression method %1 is neither stored nor deflate").arg(entry.method));
        else if (entry.folder && entry.size != 0)
            reader.fail(QStringLiteral("a folder with content"));
        else if (entry.method == 0 && entry.compressed != entry.size)
            reader.fail(QStringLiteral("stored, but its compressed length is not its size"));
        else if (entry.length < localHeaderSize + entry.compressed)
            reader.fail(QStringLiteral("its range is shorter than a local header and its data"));
        else if (entry.offset < previousEnd)
            reader.fail(QStringLiteral("its range overlaps the one before or is out of order"));
        else if (entry.offset + entry.length > manifest.m_directoryOffset)
            reader.fail(QStringLiteral("its range runs past the start of the central directory"));
        previousEnd = entry.offset + entry.length;
        manifest.m_entries.append(entry);
    }
    // A fault in one entry discards the whole manifest, including the entries already appended.
    if (reader.failed())
        return std::nullopt;
    return manifest;
}
