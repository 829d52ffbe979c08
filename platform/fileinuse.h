#pragma once

#include <string>

// True when another program holds path, a file or a folder, so that it could be neither
// replaced nor deleted now: on Windows a handle opened without delete sharing (also on a
// read-only or hidden file, or a program's current folder), or a running program's own
// file while it is writable. A missing file is not in use. Elsewhere open files can always
// be deleted, so nothing is ever in use.
bool fileInUse(const std::wstring &path);
