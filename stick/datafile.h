#pragma once

#include <QString>

// The installer's own files on the stick (the release record, the journal) are replaced
// whole through a temporary file; QSaveFile writes through a link to its target. Whatever
// stands at path that is not a regular file (a link, a junction, a FIFO, a device) is
// removed as itself first, so that the new file takes its place and nothing outside the
// stick is written. False when such a thing is there and cannot be removed.
bool clearForDataFile(const QString &path);
