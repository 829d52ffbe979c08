#pragma once

// Hooks for the kit's own tests and benchmark; the window never uses them.

class QThreadPool;

namespace CkZipTesting {

enum class Point {
    Chunk,    // a worker has written one chunk of an entry
    WorkDone, // the extraction returned, the task's status not yet final
};
using Hook = void (*)(Point);

// Called on the worker thread at each point; null removes it.
void setHook(Hook hook);

// The pool the kit's tasks run on.
QThreadPool *pool();

// Upper bound of threads one task extracts with (0: the kit's own choice).
void setMaxWorkers(int workers);

} // namespace CkZipTesting
