#include "ckzip.h"
#include "cktask.h"
#include "ckinternal.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace ckzip {

namespace {

// Unix file type bits as stored in the upper half of the external attributes;
// spelled out because the Windows headers lack S_IFLNK.
constexpr zip_uint32_t UnixTypeMask = 0170000;
constexpr zip_uint32_t UnixRegular = 0100000;
constexpr zip_uint32_t UnixDirectory = 0040000;
constexpr zip_uint32_t UnixSymlink = 0120000;

bool isReservedDeviceName(const QString &part)
{
    // Windows opens these as devices whatever the folder or extension.
    QString base = part.section(QLatin1Char('.'), 0, 0);
    while (base.endsWith(QLatin1Char(' ')))
        base.chop(1);
    base = base.toUpper();
    static const QStringList plain = {QStringLiteral("CON"), QStringLiteral("PRN"), QStringLiteral("AUX"),
                                      QStringLiteral("NUL"), QStringLiteral("CONIN$"), QStringLiteral("CONOUT$")};
    if (plain.contains(base))
        return true;
    if (base.size() == 4 && (base.startsWith(QLatin1String("COM")) || base.startsWith(QLatin1String("LPT")))) {
        const QChar digit = base.at(3);
        return digit >= QLatin1Char('1') && digit <= QLatin1Char('9');
    }
    return false;
}

} // namespace

QString unsafeReason(const QString &name)
{
    if (name.isEmpty())
        return QStringLiteral("an empty name");
    if (name.contains(QLatin1Char('\\')))
        return QStringLiteral("a backslash");
    if (name.startsWith(QLatin1Char('/')))
        return QStringLiteral("an absolute path");
    if (name.size() >= 2 && name.at(1) == QLatin1Char(':') && name.at(0).isLetter())
        return QStringLiteral("a drive letter");
    for (const QChar c : name) {
        const ushort u = c.unicode();
        if (u < 0x20 || u == 0x7f)
            return QStringLiteral("a control character");
        if (c == QLatin1Char(':'))
            return QStringLiteral("a colon (an alternate data stream on Windows)");
        if (QStringLiteral("<>\"|?*").contains(c))
            return QStringLiteral("a character Windows does not allow in file names");
    }
    QStringList parts = name.split(QLatin1Char('/'));
    if (parts.size() > 1 && parts.last().isEmpty())
        parts.removeLast(); // a folder entry "x/"
    for (const QString &part : std::as_const(parts)) {
        if (part.isEmpty())
            return QStringLiteral("an empty path part");
        if (part == QLatin1String(".."))
            return QStringLiteral("a \"..\" part");
        if (part == QLatin1String("."))
            return QStringLiteral("a \".\" part");
        // Windows drops trailing dots and spaces, so "x." would land on "x".
        if (part.endsWith(QLatin1Char('.')) || part.endsWith(QLatin1Char(' ')))
            return QStringLiteral("a part ending in a dot or a space");
        if (isReservedDeviceName(part))
            return QStringLiteral("a reserved Windows device name");
    }
    return QString();
}

namespace {

// The archive file as a libzip source read through QFile: any name the file system
// holds, and big reads where libzip's own file source seeks and reads 8 KiB at a time.
class FileSource
{
public:
    static constexpr qint64 BufferSize = 1024 * 1024;

    explicit FileSource(const QString &path)
        : file(path)
        , buffer(new char[BufferSize])
    {
        zip_error_init(&error);
    }
    ~FileSource() { zip_error_fini(&error); }

    bool open()
    {
        if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            return false;
        size = quint64(file.size());
        return true;
    }
    QString errorString() const { return file.errorString(); }

    static zip_int64_t callback(void *userdata, void *data, zip_uint64_t length, zip_source_cmd_t command)
    {
        auto *self = static_cast<FileSource *>(userdata);
        switch (command) {
        case ZIP_SOURCE_OPEN:
            self->position = 0;
            return 0;
        case ZIP_SOURCE_READ:
            return self->read(static_cast<char *>(data), length);
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            zip_stat_t *st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &self->error);
            if (!st)
                return -1;
            zip_stat_init(st);
            st->size = self->size;
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&self->error, data, length);
        case ZIP_SOURCE_FREE:
            delete self;
            return 0;
        case ZIP_SOURCE_SEEK: {
            const zip_int64_t to = zip_source_seek_compute_offset(self->position, self->size, data, length, &self->error);
            if (to < 0)
                return -1;
            self->position = quint64(to);
            return 0;
        }
        case ZIP_SOURCE_TELL:
            return zip_int64_t(self->position);
        case ZIP_SOURCE_ACCEPT_EMPTY:
            return 0; // an empty file is not an archive
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                                  ZIP_SOURCE_ACCEPT_EMPTY, ZIP_SOURCE_SUPPORTS, -1);
        default:
            zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }

private:
    zip_int64_t read(char *out, zip_uint64_t length)
    {
        zip_uint64_t copied = 0;
        while (copied < length && position < size) {
            if (position < bufferStart || position >= bufferStart + bufferLength) {
                if (!file.seek(qint64(position))) {
                    zip_error_set(&error, ZIP_ER_SEEK, EIO);
                    return -1;
                }
                const qint64 got = file.read(buffer.get(), BufferSize);
                if (got <= 0) {
                    zip_error_set(&error, ZIP_ER_READ, EIO);
                    return -1;
                }
                bufferStart = position;
                bufferLength = quint64(got);
            }
            const zip_uint64_t offset = position - bufferStart;
            const zip_uint64_t n = std::min<zip_uint64_t>(length - copied, bufferLength - offset);
            memcpy(out + copied, buffer.get() + offset, size_t(n));
            copied += n;
            position += n;
        }
        return zip_int64_t(copied);
    }

    QFile file;
    std::unique_ptr<char[]> buffer;
    zip_error_t error;
    quint64 size = 0;
    quint64 position = 0;
    quint64 bufferStart = 0;
    quint64 bufferLength = 0;
};

} // namespace

zip_t *openArchive(const QString &path, int flags, QString *errorText)
{
    auto *fileSource = new FileSource(path);
    if (!fileSource->open()) {
        if (errorText)
            *errorText = fileSource->errorString();
        delete fileSource;
        return nullptr;
    }
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *source = zip_source_function_create(&FileSource::callback, fileSource, &error);
    if (!source) {
        delete fileSource;
    } else if (zip_t *za = zip_open_from_source(source, flags, &error)) {
        zip_error_fini(&error);
        return za;
    } else {
        zip_source_free(source); // frees fileSource too
    }
    if (errorText)
        *errorText = QString::fromUtf8(zip_error_strerror(&error));
    zip_error_fini(&error);
    return nullptr;
}

bool readEntry(zip_t *za, zip_uint64_t i, Entry *entry, QString *errorText)
{
    const char *rawName = zip_get_name(za, i, ZIP_FL_ENC_GUESS);
    if (!rawName) {
        *errorText = QStringLiteral("Cannot read the name of entry %1: %2")
                         .arg(i)
                         .arg(QString::fromUtf8(zip_strerror(za)));
        return false;
    }
    const QString name = QString::fromUtf8(rawName);
    const QString reason = unsafeReason(name);
    if (!reason.isEmpty()) {
        *errorText = QStringLiteral("Unsafe archive entry \"%1\": it has %2.").arg(name, reason);
        return false;
    }

    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
        *errorText = QStringLiteral("Cannot read archive entry \"%1\": %2").arg(name, QString::fromUtf8(zip_strerror(za)));
        return false;
    }
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
        *errorText = QStringLiteral("Archive entry \"%1\" is encrypted.").arg(name);
        return false;
    }
    if ((st.valid & ZIP_STAT_COMP_METHOD) && !zip_compression_method_supported(st.comp_method, 0)) {
        *errorText = QStringLiteral("Archive entry \"%1\" uses an unsupported compression method (%2).")
                         .arg(name)
                         .arg(st.comp_method);
        return false;
    }

    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za, i, 0, &opsys, &attributes) != 0) {
        *errorText = QStringLiteral("Cannot read the attributes of archive entry \"%1\": %2")
                         .arg(name, QString::fromUtf8(zip_strerror(za)));
        return false;
    }
    bool unixDirectory = false;
    if (opsys == ZIP_OPSYS_UNIX) {
        const zip_uint32_t type = (attributes >> 16) & UnixTypeMask;
        if (type == UnixSymlink) {
            *errorText = QStringLiteral("Unsafe archive entry \"%1\": it is a symbolic link.").arg(name);
            return false;
        }
        if (type != 0 && type != UnixRegular && type != UnixDirectory) {
            *errorText = QStringLiteral("Unsafe archive entry \"%1\": it is a special file.").arg(name);
            return false;
        }
        unixDirectory = type == UnixDirectory;
    }

    entry->index = i;
    entry->name = name;
    entry->isDir = name.endsWith(QLatin1Char('/')) || unixDirectory;
    entry->size = entry->isDir ? 0 : st.size;
    return true;
}

} // namespace ckzip

struct CkZip::Private {
    bool open = false;
    QString path;
    std::vector<ckzip::Entry> entries;
    quint64 totalBytes = 0;
    QString error;

    bool fail(const QString &text)
    {
        open = false;
        entries.clear();
        totalBytes = 0;
        error = text;
        return false;
    }
};

CkZip::CkZip()
    : d(new Private)
{
}

CkZip::~CkZip()
{
    delete d;
}

bool CkZip::OpenZip(const QString &path)
{
    d->fail(QString());
    const QFileInfo info(path);
    if (!info.exists())
        return d->fail(QStringLiteral("The archive \"%1\" does not exist.").arg(path));
    if (!info.isFile())
        return d->fail(QStringLiteral("\"%1\" is not a file.").arg(path));
    // Shorter than an end-of-directory record; libzip would take an empty file for an empty archive.
    if (info.size() < 22)
        return d->fail(QStringLiteral("\"%1\" is not a ZIP archive.").arg(path));

    QString libzipError;
    zip_t *za = ckzip::openArchive(path, ZIP_RDONLY | ZIP_CHECKCONS, &libzipError);
    if (!za)
        return d->fail(QStringLiteral("Cannot open \"%1\" as a ZIP archive: %2").arg(path, libzipError));

    const zip_int64_t count = zip_get_num_entries(za, 0);
    std::vector<ckzip::Entry> entries;
    entries.reserve(count > 0 ? size_t(count) : 0);
    QSet<QString> seen;
    quint64 total = 0;
    QString error;
    for (zip_int64_t i = 0; i < count && error.isEmpty(); ++i) {
        ckzip::Entry entry;
        if (!ckzip::readEntry(za, zip_uint64_t(i), &entry, &error))
            break;
        // The drive's file system ignores case, so such twins would overwrite each other.
        QString key = entry.name.toCaseFolded();
        if (key.endsWith(QLatin1Char('/')))
            key.chop(1);
        if (seen.contains(key)) {
            error = QStringLiteral("Archive entry \"%1\" appears more than once.").arg(entry.name);
            break;
        }
        seen.insert(key);
        total += entry.size;
        entries.push_back(std::move(entry));
    }
    zip_discard(za);
    if (count < 0)
        error = QStringLiteral("Cannot read the directory of \"%1\".").arg(path);
    if (!error.isEmpty())
        return d->fail(error);

    d->open = true;
    d->path = path;
    d->entries = std::move(entries);
    d->totalBytes = total;
    return true;
}

QString CkZip::lastErrorText() const
{
    return d->error;
}

CkTask *CkZip::UnzipAsync(const QString &destination)
{
    if (!d->open) {
        d->error = QStringLiteral("No archive is open.");
        return nullptr;
    }
    if (destination.isEmpty()) {
        // Joining would give paths from the root of the file system.
        d->error = QStringLiteral("No destination folder given.");
        return nullptr;
    }
    auto state = std::make_shared<CkTask::State>();
    state->archivePath = d->path;
    state->destination = destination;
    state->entries = d->entries;
    state->totalBytes = d->totalBytes;
    return new CkTask(std::move(state));
}
