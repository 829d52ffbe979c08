#include "ckzip.h"
#include "cktask.h"
#include "ckinternal.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStringList>

namespace ckzip {

namespace {

// Unix file type bits as stored in the upper half of the external attributes;
// spelled out because the Windows headers lack S_IFLNK.
constexpr zip_uint32_t UnixTypeMask = 0170000;
constexpr zip_uint32_t UnixRegular = 0100000;
constexpr zip_uint32_t UnixDirectory = 0040000;
constexpr zip_uint32_t UnixSymlink = 0120000;

QString libzipErrorText(int code)
{
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    const QString text = QString::fromUtf8(zip_error_strerror(&error));
    zip_error_fini(&error);
    return text;
}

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

zip_t *openArchive(const QString &path, int flags, QString *errorText)
{
#ifdef _WIN32
    // The wide-character source takes any name the file system can hold.
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *source = zip_source_win32w_create(reinterpret_cast<const wchar_t *>(path.utf16()), 0, -1, &error);
    zip_t *za = nullptr;
    if (source) {
        za = zip_open_from_source(source, flags, &error);
        if (!za)
            zip_source_free(source);
    }
    if (!za && errorText)
        *errorText = QString::fromUtf8(zip_error_strerror(&error));
    zip_error_fini(&error);
    return za;
#else
    int code = 0;
    zip_t *za = zip_open(QFile::encodeName(path).constData(), flags, &code);
    if (!za && errorText)
        *errorText = libzipErrorText(code);
    return za;
#endif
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
