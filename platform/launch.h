#pragma once

#include <string>

// Starts program in workingDirectory, detached from the installer.
// Returns false when the system could not start it.
bool startProgram(const std::wstring &program, const std::wstring &workingDirectory);
