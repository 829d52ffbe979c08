#include "allocationunit.h"

#include <sys/statvfs.h>

#include <climits>
#include <cstdlib>
#include <vector>

std::uint64_t allocationUnit(const std::wstring &path)
{
    // The path in the locale's encoding, as the file system names it.
    std::vector<char> name(path.size() * MB_LEN_MAX + 1);
    const size_t length = std::wcstombs(name.data(), path.c_str(), name.size());
    if (length == size_t(-1))
        return 0;
    struct statvfs info = {};
    if (statvfs(name.data(), &info) != 0)
        return 0;
    // The fragment size is what a file's space is counted in; some file systems leave it 0.
    return info.f_frsize != 0 ? std::uint64_t(info.f_frsize) : std::uint64_t(info.f_bsize);
}
