#include "volumeidentity.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

namespace {

// File names are UTF-8 whatever the locale, as Qt writes them.
std::string utf8(const std::wstring &text)
{
    std::string encoded;
    for (const wchar_t c : text) {
        const unsigned long code = static_cast<unsigned long>(c);
        if (code < 0x80) {
            encoded += char(code);
        } else if (code < 0x800) {
            encoded += char(0xC0 | (code >> 6));
            encoded += char(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            encoded += char(0xE0 | (code >> 12));
            encoded += char(0x80 | ((code >> 6) & 0x3F));
            encoded += char(0x80 | (code & 0x3F));
        } else {
            encoded += char(0xF0 | (code >> 18));
            encoded += char(0x80 | ((code >> 12) & 0x3F));
            encoded += char(0x80 | ((code >> 6) & 0x3F));
            encoded += char(0x80 | (code & 0x3F));
        }
    }
    return encoded;
}

} // namespace

std::string volumeIdentity(const std::wstring &root)
{
    const std::string name = utf8(root);
    struct stat status = {};
    struct statvfs volume = {};
    if (name.empty() || stat(name.c_str(), &status) != 0 || statvfs(name.c_str(), &volume) != 0)
        return std::string();
    // The device number alone may be handed to the next stick put in; ext4 and btrfs take
    // the file system's id from the volume's UUID.
    return "dev=" + std::to_string(static_cast<unsigned long long>(status.st_dev)) +
           " fsid=" + std::to_string(static_cast<unsigned long long>(volume.f_fsid));
}
