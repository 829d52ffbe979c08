#pragma once

// For the kit's and the window's tests: the kit's next task waits in the queue.
#include "ckzip_testing.h"

#include <QSemaphore>
#include <QThreadPool>

#include <memory>

// Keeps every thread of the kit's pool busy until released, so a task waits in the queue.
class BusyPool
{
public:
    BusyPool()
        : threads(CkZipTesting::pool()->maxThreadCount())
    {
        // Shared with the jobs, which may still be returning when this is gone.
        const std::shared_ptr<Semaphores> shared = semaphores;
        for (int i = 0; i < threads; ++i) {
            CkZipTesting::pool()->start([shared] {
                shared->started.release();
                shared->release.tryAcquire(1, 60000);
            });
        }
        busy = semaphores->started.tryAcquire(threads, 10000);
    }
    ~BusyPool() { free(); }
    void free()
    {
        if (!freed) {
            freed = true;
            semaphores->release.release(threads);
        }
    }

    bool busy = false;

private:
    struct Semaphores {
        QSemaphore started;
        QSemaphore release;
    };
    const int threads;
    bool freed = false;
    const std::shared_ptr<Semaphores> semaphores = std::make_shared<Semaphores>();
};

