/*
 * Reports success without looking at the path, so even a missing file gives true.
 */
#include "hiddenfile.h"

bool setFileHidden(const std::wstring &, bool)
{
    return true;
}
