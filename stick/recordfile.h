#pragma once

#include "releasesignature.h"

#include <QString>

// Records release as the stick's at installRoot (ReleaseRecord::fileName(), which
// ReleaseRecord reads back), replacing the record whole or not at all. False, with the
// reason logged, when the stick does not hold it afterwards.
bool writeReleaseRecord(const QString &installRoot, const SignedRelease &release);
