/*
 * Builds zip packages with libzip and describes folder trees as maps, so that a test can compare
 * what an unpacking left on disk with what the package should have given. Entries from the small
 * factory functions go through writeZip to a file, or through zipBytes to memory. tree reads a
 * folder into a map, expectedTree works out such a map from the entries, and treeDifference words
 * the mismatch. Both sides turn a file into its bytes or, above a size limit, into the same short
 * text from bigContent, which is what makes them comparable.
 */
#include "testarchive.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstring>

namespace testarchive {

namespace {

// Files above this are shown by size and digest, so trees of big files stay small.
constexpr qint64 WholeContentLimit = 1024 * 1024;

// Words a big file the same way for disk files, byte arrays and zeros. The digest comes in raw and
// is written as hex. shown recognises the result by its angle brackets.
QByteArray bigContent(qint64 size, const QByteArray &digest)
{
    return "<" + QByteArray::number(size) + " bytes, md5 " + digest.toHex() + ">";
}

// A libzip source of zero bytes, written the way libzip's own tools write theirs.
struct ZeroSource {
    zip_uint64_t size = 0;
    // Never passes size, so size - offset cannot wrap around.
    zip_uint64_t offset = 0;
    zip_error_t error;

    explicit ZeroSource(zip_uint64_t size)
        : size(size)
    {
        zip_error_init(&error);
    }
    ~ZeroSource() { zip_error_fini(&error); }

    // libzip drives the source through this one function; userdata is the ZeroSource given to
    // zip_source_function. After a result of -1 libzip fetches the reason with ZIP_SOURCE_ERROR.
    static zip_int64_t callback(void *userdata, void *data, zip_uint64_t length, zip_source_cmd_t command)
    {
        auto *self = static_cast<ZeroSource *>(userdata);
        switch (command) {
        case ZIP_SOURCE_OPEN:
            self->offset = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            // The last read is cut to what is left, and the one after it returns 0, the end of the
            // data: a size of 10 read in steps of 8 gives 8, 2 and 0.
            const zip_uint64_t n = std::min(length, self->size - self->offset);
            memset(data, 0, size_t(n));
            self->offset += n;
            return zip_int64_t(n);
        }
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            // Null when the buffer is too small for a zip_stat_t; the macro has then set the
            // error.
            zip_stat_t *st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &self->error);
            if (!st)
                return -1;
            zip_stat_init(st);
            st->size = self->size;
            // libzip believes only the fields flagged here.
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&self->error, data, length);
        case ZIP_SOURCE_FREE:
            // Sent when libzip drops the source, which has owned this object since it was made, so
            // nothing else may delete it.
            delete self;
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, -1);
        default:
            zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }
};

bool isFolder(const Entry &e)
{
    return e.kind == Entry::Folder || e.name.endsWith('/');
}

zip_source_t *sourceFor(zip_t *za, const Entry &e)
{
    if (e.zeros > 0) {
        auto *zeros = new ZeroSource(zip_uint64_t(e.zeros));
        // When this fails no ZIP_SOURCE_FREE will ever come, so the object has to be deleted here.
        zip_source_t *source = zip_source_function(za, &ZeroSource::callback, zeros);
        if (!source)
            delete zeros;
        return source;
    }
    // The last argument 0 means libzip neither copies nor frees the bytes: the Entry must stay
    // alive and unchanged until the archive is closed or discarded.
    return zip_source_buffer(za, e.data.constData(), zip_uint64_t(e.data.size()), 0);
}

// Adds one entry; its index, or -1 with libzip's error set on za.
zip_int64_t addEntry(zip_t *za, const Entry &e)
{
    // zip_dir_add appends the '/' when the name lacks one, so "a" and "a/" both become "a/".
    if (isFolder(e))
        return zip_dir_add(za, e.name.constData(), e.nameFlags);
    zip_source_t *source = sourceFor(za, e);
    if (!source)
        return -1;
    // On success the archive takes over the source; on failure it is still ours to free.
    const zip_int64_t index = zip_file_add(za, e.name.constData(), source, e.nameFlags);
    if (index < 0)
        zip_source_free(source);
    return index;
}

// Copies the message before zip_discard frees the archive that holds it. za is gone afterwards, so
// callers must return at once.
QString failWith(zip_t *za)
{
    const QString error = QString::fromUtf8(zip_strerror(za));
    zip_discard(za);
    return error;
}

// A file of exactly 1 MiB still comes back whole; a bigger one is digested from the open file. One
// that cannot be opened gets a text of its own, so it does not pass for an empty file.
QByteArray describeFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArrayLiteral("<unreadable>");
    if (f.size() <= WholeContentLimit)
        return f.readAll();
    QCryptographicHash digest(QCryptographicHash::Md5);
    digest.addData(&f);
    return bigContent(f.size(), digest.result());
}

QString shown(const QByteArray &content)
{
    if (content.startsWith('<') && content.endsWith('>'))
        return QString::fromUtf8(content);
    const QByteArray start = content.left(24);
    return QStringLiteral("%1 bytes \"%2\"%3")
        .arg(content.size())
        .arg(QString::fromLatin1(start.toPercentEncoding(" /.:_-[]=")))
        .arg(content.size() > start.size() ? QStringLiteral("...") : QString());
}

} // namespace

Entry file(const QByteArray &name, const QByteArray &data, Compression compression)
{
    Entry e;
    e.name = name;
    e.data = data;
    e.stored = compression == Stored;
    return e;
}

// The data stays empty and sourceFor streams the bytes instead. With size 0 this is an ordinary
// empty file.
Entry zeros(const QByteArray &name, qint64 size)
{
    Entry e;
    e.name = name;
    e.zeros = size;
    return e;
}

Entry folder(const QByteArray &name)
{
    Entry e;
    e.name = name;
    e.kind = Entry::Folder;
    return e;
}

// The target travels as the entry's data; the kind makes writeZip set the mode that marks it as a
// link.
Entry symlink(const QByteArray &name, const QByteArray &target)
{
    Entry e;
    e.name = name;
    e.data = target;
    e.kind = Entry::Symlink;
    return e;
}

// The loop only registers the entries. libzip reads and compresses their data in zip_close, so the
// list must outlive that call, and write errors may show up only there.
QString writeZip(const QString &path, const QList<Entry> &entries)
{
    int code = 0;
#ifdef _WIN32
    // libzip takes narrow names in the ANSI code page there; the wide source takes any name.
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *target = zip_source_win32w_create(reinterpret_cast<const wchar_t *>(path.utf16()), 0, -1, &error);
    // Once opened, za owns target; after a failed open it has to be freed by hand.
    zip_t *za = target ? zip_open_from_source(target, ZIP_CREATE | ZIP_TRUNCATE, &error) : nullptr;
    if (!za) {
        code = zip_error_code_zip(&error);
        if (target)
            zip_source_free(target);
    }
    zip_error_fini(&error);
#else
    zip_t *za = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &code);
#endif
    if (!za)
        return QStringLiteral("zip_open failed: %1").arg(code);
    for (const Entry &e : entries) {
        const zip_int64_t index = addEntry(za, e);
        if (index < 0)
            return failWith(za);
        if (e.stored && zip_set_file_compression(za, zip_uint64_t(index), ZIP_CM_STORE, 0) != 0)
            return failWith(za);
        // The upper 16 bits of the external attributes hold the Unix mode: 0120777 is 0xA1FF, the
        // link type with all permissions, and gives 0xA1FF0000.
        if (e.kind == Entry::Symlink
            && zip_file_set_external_attributes(za, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX, 0120777u << 16) != 0)
            return failWith(za);
    }
    // zip_close frees za only on success, so failWith may still use and discard it.
    if (zip_close(za) != 0)
        return failWith(za);
    return QString();
}

// The file is read before dir goes out of scope and removes it.
QByteArray zipBytes(const QList<Entry> &entries)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("package.zip"));
    if (!dir.isValid() || !writeZip(path, entries).isEmpty())
        return {};
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Each name has 7 + 14 * 241 + 14 = 3,395 bytes, so 5,000 of them come to almost 17 million. One
// level has 240 bytes, within the usual 255 for a single name.
QList<Entry> tooManyForAJournal(int *count)
{
    QByteArray deep = "Windows";
    for (int level = 0; level < 14; ++level)
        deep += '/' + QByteArray(240, char('a' + level));
    QList<Entry> entries;
    *count = 5000;
    for (int i = 0; i < *count; ++i)
        entries.append(file(deep + "/file" + QByteArray::number(i).rightJustified(5, '0') + ".dll", ""));
    return entries;
}

QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    // Fills whole 32-bit words; the loop below adds the rest. For size 10 that is two words, then
    // bytes 8 and 9.
    generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    for (qsizetype i = size / 4 * 4; i < size; ++i)
        bytes[i] = char(generator.generate());
    return bytes;
}

QByteArray textBytes(qsizetype size, const QByteArray &seed)
{
    QByteArray bytes;
    bytes.reserve(size);
    for (int line = 0; bytes.size() < size; ++line)
        bytes += seed + ' ' + QByteArray::number(line) + " lorem ipsum dolor sit amet\n";
    // The loop stops at or past size, so the last line is usually cut short.
    bytes.truncate(size);
    return bytes;
}

Tree tree(const QString &root)
{
    Tree result;
    const QDir base(root);
    // System is needed for broken links to be listed on Unix. Links to folders are not entered.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        const QString relative = base.relativeFilePath(path);
        // Asked before isDir, which follows links and would show a link to a folder as a folder.
        if (info.isSymLink())
            result.insert(relative, "<link to " + QFile::encodeName(info.symLinkTarget()) + ">");
        else if (info.isDir())
            result.insert(relative + QLatin1Char('/'), QByteArray());
        else
            result.insert(relative, describeFile(path));
    }
    return result;
}

QByteArray contentOf(const QByteArray &bytes)
{
    if (bytes.size() <= WholeContentLimit)
        return bytes;
    return bigContent(bytes.size(), QCryptographicHash::hash(bytes, QCryptographicHash::Md5));
}

QByteArray contentOfZeros(qint64 size)
{
    if (size <= WholeContentLimit)
        return QByteArray(size, '\0');
    const QByteArray block(WholeContentLimit, '\0');
    QCryptographicHash digest(QCryptographicHash::Md5);
    // Hashes block by block, so memory stays at 1 MiB: 2.5 MiB takes two whole blocks and a half.
    for (qint64 left = size; left > 0; left -= block.size())
        digest.addData(QByteArrayView(block.constData(), std::min<qint64>(left, block.size())));
    return bigContent(size, digest.result());
}

Tree expectedTree(const QList<Entry> &entries)
{
    Tree result;
    for (const Entry &e : entries) {
        QString name = QString::fromUtf8(e.name);
        if (name.endsWith(QLatin1Char('/')))
            name.chop(1);
        if (isFolder(e))
            result.insert(name + QLatin1Char('/'), QByteArray());
        else
            result.insert(name, e.zeros > 0 ? contentOfZeros(e.zeros) : contentOf(e.data));
        // Adds the parents from the right: "a/b/c.txt" gives "a/b/", then "a/". Stopping at slash
        // 0 also matters because a start of -1 would make lastIndexOf search from the end again.
        for (int slash = name.lastIndexOf(QLatin1Char('/')); slash > 0; slash = name.lastIndexOf(QLatin1Char('/'), slash - 1))
            result.insert(name.left(slash + 1), QByteArray());
    }
    return result;
}

bool writeFile(const QString &path, const QByteArray &data)
{
    // The result needs no check, since without the folder the open below fails.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

// Stops at the first failure and leaves what was made so far.
bool makeFiles(const QString &root, const Tree &files)
{
    for (auto it = files.begin(); it != files.end(); ++it) {
        const QString path = root + QLatin1Char('/') + it.key();
        const bool made = it.key().endsWith(QLatin1Char('/')) ? QDir().mkpath(path) : writeFile(path, it.value());
        if (!made) {
            qWarning("cannot make %s", qPrintable(path));
            return false;
        }
    }
    return true;
}

Tree filesHolding(const QStringList &names, const QByteArray &content)
{
    Tree files;
    for (const QString &name : names)
        files.insert(name, name.endsWith(QLatin1Char('/')) ? QByteArray() : content);
    return files;
}

// The first pass finds missing and different paths, the second extra ones. contains has to be
// asked first, because value gives an empty array for an absent path, just as for a folder or an
// empty file.
QString treeDifference(const Tree &actual, const Tree &expected)
{
    QStringList lines;
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        if (!actual.contains(it.key()))
            lines.append(QStringLiteral("  missing:   %1").arg(it.key()));
        else if (actual.value(it.key()) != it.value())
            lines.append(QStringLiteral("  different: %1: %2, expected %3")
                             .arg(it.key(), shown(actual.value(it.key())), shown(it.value())));
    }
    for (auto it = actual.begin(); it != actual.end(); ++it) {
        if (!expected.contains(it.key()))
            lines.append(QStringLiteral("  extra:     %1").arg(it.key()));
    }
    if (lines.isEmpty())
        return QString();
    return QStringLiteral("the trees differ:\n") + lines.join(QLatin1Char('\n'));
}

} // namespace testarchive
