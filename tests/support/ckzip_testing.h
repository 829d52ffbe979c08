#pragma once

// Hooks for the kit's own tests and benchmark, through the kit's seam (kitseam.h); the
// program never links them.
#include "kitseam.h"

class QString;
class QThreadPool;

namespace CkZipTesting {

using Point = ckzip::SeamPoint;
using Hook = void (*)(Point);

// Called on the worker thread at each point; null removes it.
void setHook(Hook hook);

using FileEvent = ckzip::FileEvent;
using FileHook = void (*)(FileEvent event, const QString &target);
// Called on the worker thread when a file is opened, closed or put in place; target is the
// path it is written for. Null removes it.
void setFileHook(FileHook hook);

// The pool the kit's tasks run on.
QThreadPool *pool();

// Upper bound of threads one task extracts with (0: the kit's own choice).
void setMaxWorkers(int workers);

// Makes the flush to the device of the file or folder at path fail, as on a stick pulled
// out, after the real flush; path as the kit joins it (destination + '/' + entry path,
// a folder without its final '/', the destination as given). Empty: none fails.
void failFlushOf(const QString &path);

} // namespace CkZipTesting
