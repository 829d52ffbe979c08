#pragma once

// The folder of the running Windows test program, where its helpers and data go.
#include <windows.h>

#include <string>

inline std::wstring ownDirectory()
{
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring directory(path, length);
    return directory.substr(0, directory.find_last_of(L'\\'));
}
