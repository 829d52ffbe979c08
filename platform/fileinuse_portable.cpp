/*
 * Answers false for every path without touching the file system.
 */
#include "fileinuse.h"

bool fileInUse(const std::wstring &)
{
    return false;
}
