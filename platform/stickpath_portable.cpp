#include "stickpath.h"

#include "utf8_portable.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A NUL inside the name would cut it short and name another path.
bool toName(const std::wstring &path, std::string *name)
{
    *name = utf8FileName(path);
    return name->find('\0') == std::string::npos;
}

bool missing(int error)
{
    // ENOTDIR: a part of the path is a file, so nothing of that name can be there.
    return error == ENOENT || error == ENOTDIR;
}

} // namespace

PathInfo pathInfo(const std::wstring &path)
{
    PathInfo info;
    std::string name;
    if (!toName(path, &name))
        return info;
    struct stat status = {};
    if (lstat(name.c_str(), &status) != 0) {
        info.kind = missing(errno) ? PathKind::Missing : PathKind::Unknown;
        return info;
    }
    if (S_ISLNK(status.st_mode))
        info.kind = PathKind::Link;
    else if (S_ISREG(status.st_mode))
        info.kind = PathKind::File;
    else if (S_ISDIR(status.st_mode))
        info.kind = PathKind::Folder;
    else
        info.kind = PathKind::Other;
    info.volume = static_cast<std::uint64_t>(status.st_dev);
    return info;
}

ReadResult readRegularFile(const std::wstring &path, std::size_t limit, std::string *content)
{
    if (content)
        content->clear();
    std::string name;
    if (!toName(path, &name))
        return ReadResult::Failed;
    // Opening a device may already act on it, so only what looks regular is opened; the
    // check after opening is the one that counts.
    struct stat status = {};
    if (lstat(name.c_str(), &status) != 0)
        return missing(errno) ? ReadResult::Missing : ReadResult::Failed;
    if (!S_ISREG(status.st_mode))
        return ReadResult::NotRegular;

    int file = -1;
    do {
        file = open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (file < 0 && errno == EINTR);
    if (file < 0) {
        // ELOOP: it became a link since it was looked at.
        if (errno == ELOOP)
            return ReadResult::NotRegular;
        return missing(errno) ? ReadResult::Missing : ReadResult::Failed;
    }
    if (fstat(file, &status) != 0) {
        close(file);
        return ReadResult::Failed;
    }
    if (!S_ISREG(status.st_mode)) {
        close(file);
        return ReadResult::NotRegular;
    }

    // st_size may lie (a file still growing, a file system that guesses): one byte past
    // the limit is read to learn that there is more.
    const std::size_t bound = limit == SIZE_MAX ? limit : limit + 1;
    std::string data;
    char buffer[65536];
    ReadResult result = ReadResult::Read;
    while (data.size() < bound) {
        const std::size_t wanted = std::min(sizeof(buffer), bound - data.size());
        const ssize_t got = read(file, buffer, wanted);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            result = ReadResult::Failed;
            break;
        }
        if (got == 0)
            break;
        data.append(buffer, static_cast<std::size_t>(got));
    }
    close(file);
    if (result == ReadResult::Read && data.size() > limit)
        result = ReadResult::TooLarge;
    if (result == ReadResult::Read && content)
        content->swap(data);
    return result;
}

std::size_t maxNameLength(const std::wstring &path)
{
    std::string name;
    if (!toName(path, &name) || name.empty())
        return 0;
    // -1 both on failure and when there is no limit; either way nothing to go by.
    const long length = pathconf(name.c_str(), _PC_NAME_MAX);
    return length > 0 ? static_cast<std::size_t>(length) : 0;
}
