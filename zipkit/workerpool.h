#pragma once

class QThreadPool;

namespace ckzip {

// The pool every task of the kit runs on, with room for one task's workers.
QThreadPool *pool();

// How many workers one task extracts with: the machine's cores, at most four, and no
// more than the seam's limit where one is set (kitseam.h).
int workerCount();

} // namespace ckzip
