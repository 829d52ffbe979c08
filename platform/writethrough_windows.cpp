/*
 * Creates the file through the Win32 API and wraps its handle in a C runtime descriptor, which
 * then owns the handle: closing the descriptor closes both.
 */
#include "writethrough.h"
#include "nativepath_windows.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

int createWriteThrough(const std::string &utf8Path, int *error)
{
    std::wstring path;
    if (!toNativePath(utf8Path, &path)) {
        *error = ERROR_INVALID_NAME;
        return -1;
    }
    // Shared for reading and deleting as QFile opens files, so a virus scanner may look.
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *error = int(GetLastError());
        return -1;
    }
    const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY);
    // The handle still belongs to this function here, so it is closed; CREATE_NEW guarantees that
    // the empty file deleted is its own.
    if (descriptor < 0) {
        *error = ERROR_TOO_MANY_OPEN_FILES;
        CloseHandle(file);
        DeleteFileW(path.c_str());
        return -1;
    }
    *error = 0;
    return descriptor;
}
