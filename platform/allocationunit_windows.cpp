#include "allocationunit.h"

#include <windows.h>

#include <vector>

std::uint64_t allocationUnit(const std::wstring &path)
{
    // GetDiskFreeSpaceW wants the root of a volume with its trailing backslash; the
    // volume's root also covers a stick mounted in a folder.
    std::wstring folder = path;
    for (wchar_t &c : folder) {
        if (c == L'/')
            c = L'\\';
    }
    if (folder.empty() || folder.back() != L'\\')
        folder += L'\\';
    std::vector<wchar_t> root(folder.size() + MAX_PATH + 1);
    if (!GetVolumePathNameW(folder.c_str(), root.data(), DWORD(root.size())))
        return 0;
    DWORD sectorsPerCluster = 0;
    DWORD bytesPerSector = 0;
    DWORD freeClusters = 0;
    DWORD clusters = 0;
    if (!GetDiskFreeSpaceW(root.data(), &sectorsPerCluster, &bytesPerSector, &freeClusters, &clusters))
        return 0;
    return std::uint64_t(sectorsPerCluster) * bytesPerSector;
}
