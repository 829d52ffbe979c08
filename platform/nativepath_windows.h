#pragma once

// Windows only: the one way the platform's files turn the program's paths into the system's.

#include <windows.h>

#include <string>

// Qt writes '/'. A path past MAX_PATH opens only in its \\?\ form, which takes '\' alone.
inline bool toNativePath(const std::string &utf8Path, std::wstring *native)
{
    if (utf8Path.empty() || utf8Path.find('\0') != std::string::npos)
        return false;
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8Path.data(), int(utf8Path.size()),
                                           nullptr, 0);
    if (length <= 0)
        return false;
    native->assign(std::size_t(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8Path.data(), int(utf8Path.size()), &(*native)[0], length);
    for (wchar_t &c : *native) {
        if (c == L'/')
            c = L'\\';
    }
    if (native->size() >= MAX_PATH && native->size() > 3 && (*native)[1] == L':' && (*native)[2] == L'\\')
        native->insert(0, L"\\\\?\\");
    return true;
}
