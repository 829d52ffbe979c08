#include "volumeidentity.h"

#include <windows.h>

#include <cstdio>
#include <vector>

namespace {

std::string utf8(const wchar_t *text)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1)
        return std::string();
    std::string converted(size_t(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &converted[0], size, nullptr, nullptr);
    converted.resize(size_t(size - 1));
    return converted;
}

} // namespace

std::string volumeIdentity(const std::wstring &root)
{
    std::wstring path = root;
    for (wchar_t &c : path) {
        if (c == L'/')
            c = L'\\';
    }
    // "E:" alone would name the current folder of drive E:.
    if (path.size() == 2 && path[1] == L':')
        path += L'\\';
    if (path.empty() || GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES)
        return std::string();
    // The volume's own root, also for a volume mounted in a folder.
    std::vector<wchar_t> volume(path.size() + MAX_PATH + 1);
    if (!GetVolumePathNameW(path.c_str(), volume.data(), DWORD(volume.size())))
        return std::string();
    wchar_t label[MAX_PATH + 1] = {};
    wchar_t fileSystem[MAX_PATH + 1] = {};
    DWORD serial = 0;
    if (!GetVolumeInformationW(volume.data(), label, MAX_PATH + 1, &serial, nullptr, nullptr, fileSystem,
                               MAX_PATH + 1))
        return std::string();
    // A stick formatted again keeps its label but not its serial.
    char serialText[9];
    std::snprintf(serialText, sizeof(serialText), "%08lX", static_cast<unsigned long>(serial));
    return std::string("serial=") + serialText + " label=" + utf8(label) + " fs=" + utf8(fileSystem);
}
