#pragma once

#include "releasesignature.h"

#include <QByteArray>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

// The package's SHA-256, worked out on a thread of its own: on a fast line the GUI thread
// has time to write the pieces or to hash them, not both. Pieces are shared, not copied;
// what waits to be hashed is bounded, past it addData waits.
class PackageHasher
{
public:
    PackageHasher();
    ~PackageHasher();
    PackageHasher(const PackageHasher &) = delete;
    PackageHasher &operator=(const PackageHasher &) = delete;

    // Hashes size bytes of piece from offset on, after everything added before.
    void addData(const QByteArray &piece, qsizetype offset, qsizetype size);
    void addData(const QByteArray &bytes) { addData(bytes, 0, bytes.size()); }
    // Once everything added is hashed: the 32 bytes of its hash, or empty where libcrypto
    // failed. Nothing more is added until reset().
    QByteArray result();
    void reset();

    static constexpr qsizetype queueLimit = 8 * 1024 * 1024;

private:
    struct Slice
    {
        QByteArray piece;
        qsizetype offset = 0;
        qsizetype size = 0;
    };

    void run();
    void waitUntilHashed(std::unique_lock<std::mutex> &lock);

    std::mutex m_mutex;
    std::condition_variable m_work;   // for the thread: a slice, or the end
    std::condition_variable m_hashed; // for the caller: room, or the queue done
    std::deque<Slice> m_queue;
    qsizetype m_queued = 0;
    bool m_hashing = false; // the thread holds a slice outside the lock
    bool m_stop = false;
    PackageHash m_hash; // the thread's while slices wait, the caller's when none does
    std::thread m_thread;
};
