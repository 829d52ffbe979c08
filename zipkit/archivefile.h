#pragma once

#include <QString>

#include <zip.h>

#include <functional>
#include <memory>

class ArrivingPackage;

namespace ckzip {

// Opens the archive at path for reading through the kit's own file source (see
// archivefile.cpp); errorText receives the reason on failure. Close with zip_discard.
zip_t *openArchive(const QString &path, int flags, QString *errorText);

// As openArchive, for a package still arriving: the directory is read from memory, and
// each read below it waits until its bytes are there, or fails once the package is
// abandoned or stop() says so (asked every 50 ms or so while waiting).
zip_t *openArrivingArchive(std::shared_ptr<const ArrivingPackage> package, std::function<bool()> stop,
                           QString *errorText);

} // namespace ckzip
