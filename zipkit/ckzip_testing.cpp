#include "ckzip_testing.h"
#include "workerpool.h"

#include <QString>

#include <atomic>
#include <mutex>

namespace {

std::atomic<CkZipTesting::Hook> testHook{nullptr};
std::atomic<int> maxWorkersOverride{0};
// The path is looked at only while one is set: the extraction takes no lock for it otherwise.
std::atomic<bool> anyFailingFlush{false};
std::mutex failingFlushMutex;
QString failingFlushPath; // guarded by failingFlushMutex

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

void failFlushOf(const QString &path)
{
    std::lock_guard<std::mutex> lock(failingFlushMutex);
    failingFlushPath = path;
    anyFailingFlush.store(!path.isEmpty());
}

} // namespace CkZipTesting

int ckzip::maxWorkersForTests()
{
    return maxWorkersOverride.load();
}

bool ckzip::flushFailsForTests(const QString &path)
{
    if (!anyFailingFlush.load())
        return false;
    std::lock_guard<std::mutex> lock(failingFlushMutex);
    return path == failingFlushPath;
}

void ckzip::reachTestPoint(CkZipTesting::Point point)
{
    if (const CkZipTesting::Hook hook = testHook.load(std::memory_order_acquire))
        hook(point);
}
