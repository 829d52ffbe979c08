#include "stickpath.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

const DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Qt writes '/'; a NUL inside the name would cut it short and name another path.
bool toNative(const std::wstring &path, std::wstring *native)
{
    *native = path;
    for (wchar_t &c : *native) {
        if (c == L'/')
            c = L'\\';
    }
    return !native->empty() && native->find(L'\0') == std::wstring::npos;
}

bool missing(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

class Handle
{
public:
    explicit Handle(HANDLE handle) : m_handle(handle) {}
    ~Handle()
    {
        if (valid())
            CloseHandle(m_handle);
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    bool valid() const { return m_handle != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return m_handle; }

private:
    HANDLE m_handle;
};

} // namespace

PathInfo pathInfo(const std::wstring &path)
{
    PathInfo info;
    std::wstring native;
    if (!toNative(path, &native))
        return info;
    // Backup semantics let folders open too; the reparse flag opens a link itself.
    const Handle item(CreateFileW(native.c_str(), FILE_READ_ATTRIBUTES, shareAll, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!item.valid()) {
        info.kind = missing(GetLastError()) ? PathKind::Missing : PathKind::Unknown;
        return info;
    }
    // A device or a pipe may have no file information to give.
    if (GetFileType(item.get()) != FILE_TYPE_DISK) {
        info.kind = PathKind::Other;
        return info;
    }
    BY_HANDLE_FILE_INFORMATION file = {};
    if (!GetFileInformationByHandle(item.get(), &file))
        return info;
    if (file.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        info.kind = PathKind::Link;
    else if (file.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        info.kind = PathKind::Folder;
    else
        info.kind = PathKind::File;
    info.volume = file.dwVolumeSerialNumber;
    return info;
}

ReadResult readRegularFile(const std::wstring &path, std::size_t limit, std::string *content)
{
    if (content)
        content->clear();
    std::wstring native;
    if (!toNative(path, &native))
        return ReadResult::Failed;
    // Backup semantics, so that a folder or a junction opens and is refused below rather
    // than failing as access denied.
    const Handle file(CreateFileW(native.c_str(), GENERIC_READ, shareAll, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid())
        return missing(GetLastError()) ? ReadResult::Missing : ReadResult::Failed;
    if (GetFileType(file.get()) != FILE_TYPE_DISK)
        return ReadResult::NotRegular;
    BY_HANDLE_FILE_INFORMATION information = {};
    if (!GetFileInformationByHandle(file.get(), &information))
        return ReadResult::Failed;
    if (information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))
        return ReadResult::NotRegular;

    // The size the file system reports may lie: one byte past the limit is read to learn
    // that there is more.
    const std::size_t bound = limit == SIZE_MAX ? limit : limit + 1;
    std::string data;
    std::vector<char> buffer(65536);
    while (data.size() < bound) {
        const DWORD wanted = DWORD(std::min(buffer.size(), bound - data.size()));
        DWORD got = 0;
        if (!ReadFile(file.get(), buffer.data(), wanted, &got, nullptr))
            return ReadResult::Failed;
        if (got == 0)
            break;
        data.append(buffer.data(), got);
    }
    if (data.size() > limit)
        return ReadResult::TooLarge;
    if (content)
        content->swap(data);
    return ReadResult::Read;
}

std::size_t maxNameLength(const std::wstring &path)
{
    std::wstring native;
    if (!toNative(path, &native))
        return 0;
    // The volume's own root, also for a stick mounted in a folder.
    std::vector<wchar_t> root(native.size() + MAX_PATH + 1);
    if (!GetVolumePathNameW(native.c_str(), root.data(), DWORD(root.size())))
        return 0;
    DWORD longest = 0;
    if (!GetVolumeInformationW(root.data(), nullptr, 0, nullptr, &longest, nullptr, nullptr, 0))
        return 0;
    return longest;
}
