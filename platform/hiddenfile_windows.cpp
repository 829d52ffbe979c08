/*
 * Changes the hidden bit by reading the file's attributes and writing them back with the other
 * bits kept.
 */
#include "hiddenfile.h"

#include <windows.h>

bool setFileHidden(const std::wstring &path, bool hidden)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return false;
    const DWORD wanted = hidden ? (attributes | FILE_ATTRIBUTE_HIDDEN) : (attributes & ~DWORD(FILE_ATTRIBUTE_HIDDEN));
    // Hiding 0x20 writes 0x22; if it is already 0x22, nothing is written and the result is true.
    return wanted == attributes || SetFileAttributesW(path.c_str(), wanted) != 0;
}
