#include "launch.h"

#include <windows.h>
#include <shellapi.h>

bool startProgram(const std::wstring &program, const std::wstring &workingDirectory)
{
    SHELLEXECUTEINFOW info = {};
    info.cbSize = sizeof(info);
    // Keep the process handle and wait until the program is idle for input.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_WAITFORINPUTIDLE;
    info.hwnd = nullptr;
    info.lpVerb = L"open";
    info.lpFile = program.c_str();
    info.lpParameters = nullptr;
    info.lpDirectory = workingDirectory.c_str();
    info.nShow = SW_SHOWNORMAL;
    const bool started = ShellExecuteExW(&info) != FALSE;
    // Nothing waits for the program; the handle is only kept for the shell's idle wait.
    if (info.hProcess)
        CloseHandle(info.hProcess);
    return started;
}
