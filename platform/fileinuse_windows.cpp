#include "fileinuse.h"

#include <windows.h>

bool fileInUse(const std::wstring &path)
{
    // Asking for write and delete access with every kind of sharing fails with a sharing
    // violation exactly when some other handle or a running image forbids one of them;
    // nothing is written. A read-only file fails with access denied instead, which the
    // removal clears itself.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE | DELETE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
        return false;
    }
    const DWORD error = GetLastError();
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}
