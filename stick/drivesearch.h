#pragma once

#include "stick.h"
#include "stickseams.h"

// Each finds the stick as one value: its root ("E:", or a mount point without a trailing
// '/') and what the volume there told of itself, learnt together.

// The last mounted volume whose label begins with "TAVO" (in any case); none found: a
// null Stick.
Stick labelledStick(const StickSeams &seams);
// The registry's USB storage device of a known vendor, by its drive letter; none: null.
Stick registryStick(const StickSeams &seams);
