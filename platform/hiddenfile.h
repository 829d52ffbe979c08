#pragma once

#include <string>

// Sets or clears the hidden attribute of the file at path; true when done. Elsewhere than
// Windows a leading dot in the name is what hides a file, and this does nothing.
bool setFileHidden(const std::wstring &path, bool hidden);
