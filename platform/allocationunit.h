#pragma once

#include <cstdint>
#include <string>

// Bytes of the smallest piece of space the volume holding path gives a file (a FAT
// stick's cluster), or 0 when that cannot be learnt. path is a drive ("E:", "E:/") or
// any folder on the volume.
std::uint64_t allocationUnit(const std::wstring &path);
