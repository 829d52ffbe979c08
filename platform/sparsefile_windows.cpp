/*
 * Gets the Windows handle behind the descriptor and asks the file system to mark that file sparse.
 */
#include "sparsefile.h"

#include <windows.h>
#include <winioctl.h>

#include <io.h>

bool makeFileSparse(int fileDescriptor)
{
    // The descriptor still owns this handle, so it must not be closed here.
    const intptr_t handle = _get_osfhandle(fileDescriptor);
    if (handle == intptr_t(-1))
        return false;
    DWORD returned = 0;
    return DeviceIoControl(reinterpret_cast<HANDLE>(handle), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned,
                           nullptr)
        != 0;
}
