#pragma once

// Hooks for the kit's own tests and benchmark; the window never uses them.

class QString;
class QThreadPool;

namespace CkZipTesting {

enum class Point {
    Chunk,         // a worker has written one chunk of an entry
    Flushed,       // every file is written and flushed, none read back yet
    ReadBackChunk, // a worker has read one piece of a file back from the drive
    WorkDone,      // the extraction returned, the task's status not yet final
};
using Hook = void (*)(Point);

// Called on the worker thread at each point; null removes it.
void setHook(Hook hook);

// The pool the kit's tasks run on.
QThreadPool *pool();

// Upper bound of threads one task extracts with (0: the kit's own choice).
void setMaxWorkers(int workers);

// Makes the flush to the device of the file or folder at path fail, as on a stick pulled
// out, after the real flush; path as the kit joins it (destination + '/' + entry path,
// a folder without its final '/', the destination as given). Empty: none fails.
void failFlushOf(const QString &path);

} // namespace CkZipTesting
