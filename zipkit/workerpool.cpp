#include "workerpool.h"
#include "kitseam.h"

#include <QThread>
#include <QThreadPool>

#include <algorithm>

namespace ckzip {

namespace {

constexpr int MostWorkers = 4;

class KitPool : public QThreadPool
{
public:
    // At least two threads, so a task queued behind another does not wait for a core.
    KitPool() { setMaxThreadCount(std::max(2, workerCount())); }
};

Q_GLOBAL_STATIC(KitPool, kitPool)

} // namespace

QThreadPool *pool()
{
    return kitPool();
}

int workerCount()
{
    const int chosen = std::clamp(QThread::idealThreadCount(), 1, MostWorkers);
    const int limit = seamMaxWorkers();
    return limit > 0 ? std::min(chosen, limit) : chosen;
}

} // namespace ckzip
