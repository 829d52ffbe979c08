#pragma once

#include <QString>

#include <zip.h>

namespace ckzip {

// Opens the archive at path for reading through the kit's own file source (see
// archivefile.cpp); errorText receives the reason on failure. Close with zip_discard.
zip_t *openArchive(const QString &path, int flags, QString *errorText);

} // namespace ckzip
