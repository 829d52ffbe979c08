/*
 * Reports success without using the descriptor, so even an invalid one gives true.
 */
#include "sparsefile.h"

bool makeFileSparse(int)
{
    return true;
}
