#pragma once

#include <QString>

namespace ckzip {

// Empty when an entry of this name may be written below the destination on any drive
// Windows can use, otherwise what in the name forbids it ("a backslash", ...).
QString unsafeReason(const QString &name);

} // namespace ckzip
