#include "fileinuse.h"

#include <windows.h>

namespace {

// Asks for access with every kind of sharing: refused with a sharing violation exactly
// when some other handle or a running image forbids it. Nothing is written.
bool refused(const std::wstring &path, DWORD access)
{
    // The backup flag lets folders be opened too.
    HANDLE item = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (item != INVALID_HANDLE_VALUE) {
        CloseHandle(item);
        return false;
    }
    const DWORD error = GetLastError();
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

} // namespace

bool fileInUse(const std::wstring &path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return false;
    // Delete access is what a rename, a removal or a replacement needs; it is not denied
    // for being read-only, so a held read-only file is seen as well.
    if (refused(path, DELETE))
        return true;
    // A running program's file can be renamed but not deleted: Windows refuses only its
    // writing. A read-only file is denied writing before its sharing is looked at, so a
    // read-only program file of a running program goes unseen.
    return !(attributes & FILE_ATTRIBUTE_DIRECTORY) && refused(path, FILE_WRITE_DATA);
}
