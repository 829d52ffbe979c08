#pragma once

// The one place the kit can be watched and steered from outside its work: nothing is set
// in the program, where every call below is a load of a null pointer. Only tests set one.

class QString;

namespace ckzip {

// Where a task's work passes.
enum class SeamPoint {
    Chunk,         // a worker has written one chunk of an entry
    Flushed,       // every file is written and flushed, none read back yet
    ReadBackChunk, // a worker has read one piece of a file back from the drive
    WorkDone,      // the extraction returned, the task's status not yet final
};

// What happens to a file the extraction writes, under its temporary name.
enum class FileEvent {
    Opened,    // created and open for writing
    Closed,    // no longer open, put in place or not
    Committed, // put in place of the target
};

struct Seam {
    void (*reached)(SeamPoint point);      // on the worker thread, at each point
    int (*maxWorkers)();                   // upper bound of one task's workers; 0: none
    bool (*flushFails)(const QString &path); // the flush of this file or folder fails
    void (*fileEvent)(FileEvent event, const QString &target); // on the worker thread
};

// The seam stays set until replaced; it must outlive every task. Null removes it.
void setSeam(const Seam *seam);

// What the extraction asks; without a seam, nothing happens, 0 and false.
void reachPoint(SeamPoint point);
int seamMaxWorkers();
bool seamFailsFlushOf(const QString &path);
void fileEvent(FileEvent event, const QString &target);

} // namespace ckzip
