/*
 * Ends nothing itself: the status comes straight back to the caller.
 */
#include "processend.h"

int endProcess(int status)
{
    return status;
}
