#include "processend.h"

#include <windows.h>

#include <cstdio>

int endProcess(int status)
{
    // The log goes to the standard streams; nothing else of ours is still buffered.
    std::fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    return status;
}
