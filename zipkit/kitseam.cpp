/*
 * Holds one process-wide pointer to a table of callbacks, through which the workers' calls go.
 */
#include "kitseam.h"

#include <atomic>

namespace {

std::atomic<const ckzip::Seam *> installed{nullptr};

} // namespace

namespace ckzip {

void setSeam(const Seam *seam)
{
    // Pairs with the acquire loads below: a worker seeing the pointer also sees the table's
    // contents.
    installed.store(seam, std::memory_order_release);
}

void reachPoint(SeamPoint point)
{
    if (const Seam *seam = installed.load(std::memory_order_acquire))
        seam->reached(point);
}

int seamMaxWorkers()
{
    const Seam *seam = installed.load(std::memory_order_acquire);
    return seam ? seam->maxWorkers() : 0;
}

// Asked only after the real flush succeeded, so true fails a flush already done.
bool seamFailsFlushOf(const QString &path)
{
    const Seam *seam = installed.load(std::memory_order_acquire);
    return seam && seam->flushFails(path);
}

void fileEvent(FileEvent event, const QString &target)
{
    if (const Seam *seam = installed.load(std::memory_order_acquire))
        seam->fileEvent(event, target);
}

} // namespace ckzip
