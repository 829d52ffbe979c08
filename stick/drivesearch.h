#pragma once

#include "stick.h"
#include "stickseams.h"

// The drive search: a stick is found with what the volume at its root tells of itself, in
// one search. Its root is the install root, "E:" or a mount point without a trailing '/'.

// The last mounted volume whose label begins with "TAVO" (in any case); none found: a
// null Stick.
Stick labelledStick(const StickSeams &seams);
// The registry's USB storage device of a known vendor, by its drive letter; none: null.
Stick registryStick(const StickSeams &seams);
