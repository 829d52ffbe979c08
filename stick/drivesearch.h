#pragma once

#include "stickseams.h"

#include <QString>

// The stick as one value: where it is and the volume found there, learnt together.
struct Stick
{
    QString root;     // the install root: "E:", or a mount point without a trailing '/'
    QString identity; // what the volume at root told of itself when it was found
    bool isFound() const { return !root.isEmpty(); }
};

// The last mounted volume whose label begins with "TAVO" (in any case); none found: an
// empty Stick.
Stick labelledStick(const StickSeams &seams);
// The registry's USB storage device of a known vendor, by its drive letter; none: empty.
Stick registryStick(const StickSeams &seams);
