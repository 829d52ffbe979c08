#pragma once

#include <string>

// True when another program holds path open so that it could be neither replaced nor
// deleted now: on Windows a running program's files, or files opened without delete
// sharing. A missing or read-only file is not in use. Elsewhere open files can always be
// deleted, so nothing is ever in use.
bool fileInUse(const std::wstring &path);
