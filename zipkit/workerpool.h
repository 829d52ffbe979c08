#pragma once

#include "ckzip_testing.h"

class QString;
class QThreadPool;

namespace ckzip {

// The pool every task of the kit runs on, with room for one task's workers.
QThreadPool *pool();

// How many workers one task extracts with: the machine's cores, at most four, and no
// more than the tests' limit where they set one.
int workerCount();

// The tests' limit on workers (0: none); set through CkZipTesting::setMaxWorkers.
int maxWorkersForTests();

// True when the tests made the flush of this file or folder fail (CkZipTesting::failFlushOf).
bool flushFailsForTests(const QString &path);

// Calls the tests' hook, if one is set, on the worker thread.
void reachTestPoint(CkZipTesting::Point point);

} // namespace ckzip
