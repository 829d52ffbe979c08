#include "volumeidentity.h"

#include "utf8_portable.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

std::string volumeIdentity(const std::wstring &root)
{
    const std::string name = utf8FileName(root);
    struct stat status = {};
    struct statvfs volume = {};
    if (name.empty() || stat(name.c_str(), &status) != 0 || statvfs(name.c_str(), &volume) != 0)
        return std::string();
    // The device number alone may be handed to the next stick put in; ext4 and btrfs take
    // the file system's id from the volume's UUID.
    return "dev=" + std::to_string(static_cast<unsigned long long>(status.st_dev)) +
           " fsid=" + std::to_string(static_cast<unsigned long long>(volume.f_fsid));
}
