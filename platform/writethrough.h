#pragma once

#include <string>

// Windows: creates a new file at utf8Path (either separator; long paths too) for writing
// with FILE_FLAG_WRITE_THROUGH, so that each write returns only once its bytes are on the
// device, also on a drive whose write cache is on. Returns a C runtime descriptor (binary,
// write-only) that QFile can open and close, or -1 with the system's error code in *error
// (ERROR_FILE_EXISTS when something is at the path already).
int createWriteThrough(const std::string &utf8Path, int *error);
