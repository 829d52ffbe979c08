#include "uncachedread.h"
#include "nativepath_windows.h"

#include <windows.h>

// VirtualAlloc places a block at the allocation granularity, 64 KiB: aligned for any
// sector size a device reports, as PieceSize is a multiple of it.
UncachedReader::UncachedReader()
    : m_buffer(static_cast<char *>(VirtualAlloc(nullptr, PieceSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE)))
{
}

UncachedReader::~UncachedReader()
{
    if (m_buffer)
        VirtualFree(m_buffer, 0, MEM_RELEASE);
}

int UncachedReader::read(const std::string &utf8Path, const Consumer &consume)
{
    if (!m_buffer)
        return ERROR_NOT_ENOUGH_MEMORY;
    std::wstring path;
    if (!toNativePath(utf8Path, &path))
        return ERROR_INVALID_NAME;
    // Without buffering a read bypasses the cache and goes to the device; the file system
    // writes back what it still holds of the file first. Shared in every way, as whoever
    // else has it open (a virus scanner) may have asked. What is at the path may have
    // changed since it was looked at: a reparse point (link, junction) is opened as itself
    // and refused below, never followed.
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING,
                                    FILE_FLAG_NO_BUFFERING | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT,
                                    nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return int(GetLastError());
    int failure = 0;
    // Only a regular file on a disk: not a pipe or a device, a folder or a reparse point.
    BY_HANDLE_FILE_INFORMATION information = {};
    if (GetFileType(file) != FILE_TYPE_DISK)
        failure = ERROR_INVALID_FUNCTION;
    else if (!GetFileInformationByHandle(file, &information))
        failure = int(GetLastError());
    else if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        failure = ERROR_DIRECTORY;
    else if ((information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0)
        failure = ERROR_CANT_ACCESS_FILE;
    if (failure != 0) {
        CloseHandle(file);
        return failure;
    }
    for (;;) {
        // Near the end the request stays whole; the system gives what is left.
        DWORD got = 0;
        if (!ReadFile(file, m_buffer, DWORD(PieceSize), &got, nullptr)) {
            const DWORD error = GetLastError();
            if (error != ERROR_HANDLE_EOF)
                failure = int(error);
            break;
        }
        if (got == 0 || !consume(m_buffer, std::size_t(got)))
            break;
    }
    CloseHandle(file);
    return failure;
}
