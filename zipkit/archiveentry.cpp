/*
 * Turns one record of a zip's directory into an Entry, or refuses it with a reason. The checks run
 * from the name through size, encryption, compression and Unix file type to the CRC, and the first
 * failure ends the reading. The entry is filled only after all have passed, so a false return
 * leaves it as it was.
 */
#include "archiveentry.h"
#include "entryname.h"

namespace ckzip {

namespace {

// Unix file type bits as stored in the upper half of the external attributes;
// spelled out because the Windows headers lack S_IFLNK.
constexpr zip_uint32_t UnixTypeMask = 0170000;
constexpr zip_uint32_t UnixRegular = 0100000;
constexpr zip_uint32_t UnixDirectory = 0040000;
constexpr zip_uint32_t UnixSymlink = 0120000;

} // namespace

bool readEntry(zip_t *za, zip_uint64_t i, Entry *entry, QString *errorText)
{
    // libzip guesses the stored encoding and returns UTF-8, so older archives with other code
    // pages decode below as well.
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
    // A field of st counts only if its bit in valid is set; an entry without a known size is
    // refused.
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
    // The upper half holds a Unix mode only if the entry was made on Unix, so it is not
    // interpreted for other systems.
    if (opsys == ZIP_OPSYS_UNIX) {
        // For example, attributes 0xA1FF0000 shift down to mode 0120777, and the mask leaves
        // 0120000, a symbolic link.
        const zip_uint32_t type = (attributes >> 16) & UnixTypeMask;
        if (type == UnixSymlink) {
            *errorText = QStringLiteral("Unsafe archive entry \"%1\": it is a symbolic link.").arg(name);
            return false;
        }
        // Type 0 means that no file type was stored; such an entry passes and is a folder only if
        // its name ends in a slash.
        if (type != 0 && type != UnixRegular && type != UnixDirectory) {
            *errorText = QStringLiteral("Unsafe archive entry \"%1\": it is a special file.").arg(name);
            return false;
        }
        unixDirectory = type == UnixDirectory;
    }

    // Either sign is enough. A folder known by its mode alone has no trailing slash in its name,
    // so isDir is the field to go by.
    const bool isDir = name.endsWith(QLatin1Char('/')) || unixDirectory;
    // What a file read back from the drive is compared with.
    if (!isDir && !(st.valid & ZIP_STAT_CRC)) {
        *errorText = QStringLiteral("Archive entry \"%1\" has no CRC-32.").arg(name);
        return false;
    }
    entry->index = i;
    entry->name = name;
    entry->isDir = isDir;
    // A folder gets zero for size and CRC whatever the archive states for it.
    entry->size = isDir ? 0 : st.size;
    entry->crc = isDir ? 0 : quint32(st.crc);
    return true;
}

} // namespace ckzip
