#include "ckzip_testing.h"
#include "workerpool.h"

#include <atomic>

namespace {

std::atomic<CkZipTesting::Hook> testHook{nullptr};
std::atomic<int> maxWorkersOverride{0};

} // namespace

namespace CkZipTesting {

void setHook(Hook hook)
{
    testHook.store(hook, std::memory_order_release);
}

QThreadPool *pool()
{
    return ckzip::pool();
}

void setMaxWorkers(int workers)
{
    maxWorkersOverride.store(workers);
}

} // namespace CkZipTesting

int ckzip::maxWorkersForTests()
{
    return maxWorkersOverride.load();
}

void ckzip::reachTestPoint(CkZipTesting::Point point)
{
    if (const CkZipTesting::Hook hook = testHook.load(std::memory_order_acquire))
        hook(point);
}
