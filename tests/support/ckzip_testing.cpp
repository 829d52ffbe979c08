#include "ckzip_testing.h"
#include "workerpool.h"

#include <QString>

#include <atomic>
#include <mutex>

namespace {

std::atomic<CkZipTesting::Hook> testHook{nullptr};
std::atomic<CkZipTesting::FileHook> testFileHook{nullptr};
std::atomic<int> maxWorkersOverride{0};
// The path is looked at only while one is set: the extraction takes no lock for it otherwise.
std::atomic<bool> anyFailingFlush{false};
std::mutex failingFlushMutex;
QString failingFlushPath; // guarded by failingFlushMutex

void reached(CkZipTesting::Point point)
{
    if (const CkZipTesting::Hook hook = testHook.load(std::memory_order_acquire))
        hook(point);
}

void fileEvent(CkZipTesting::FileEvent event, const QString &target)
{
    if (const CkZipTesting::FileHook hook = testFileHook.load(std::memory_order_acquire))
        hook(event, target);
}

int maxWorkers()
{
    return maxWorkersOverride.load();
}

bool flushFails(const QString &path)
{
    if (!anyFailingFlush.load())
        return false;
    std::lock_guard<std::mutex> lock(failingFlushMutex);
    return path == failingFlushPath;
}

constexpr ckzip::Seam testSeam{reached, maxWorkers, flushFails, fileEvent};

// Set with the first hook: a test that sets none runs the kit as the program does.
void install()
{
    ckzip::setSeam(&testSeam);
}

} // namespace

namespace CkZipTesting {

void setHook(Hook hook)
{
    install();
    testHook.store(hook, std::memory_order_release);
}

void setFileHook(FileHook hook)
{
    install();
    testFileHook.store(hook, std::memory_order_release);
}

QThreadPool *pool()
{
    return ckzip::pool();
}

void setMaxWorkers(int workers)
{
    install();
    maxWorkersOverride.store(workers);
}

void failFlushOf(const QString &path)
{
    install();
    std::lock_guard<std::mutex> lock(failingFlushMutex);
    failingFlushPath = path;
    anyFailingFlush.store(!path.isEmpty());
}

} // namespace CkZipTesting
