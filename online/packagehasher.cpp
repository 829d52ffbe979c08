/*
 * Queues slices of bytes for a worker thread, which feeds them to the hash in the order they came.
 * One mutex guards the queue, its byte count and the flags. The hash is used outside that mutex by
 * the worker, so result() and reset() first wait until the queue is empty and no slice is in hand.
 */
#include "packagehasher.h"

PackageHasher::PackageHasher()
    : m_thread([this] { run(); })
{
}

PackageHasher::~PackageHasher()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_work.notify_one();
    m_thread.join();
}

void PackageHasher::addData(const QByteArray &piece, qsizetype offset, qsizetype size)
{
    if (size <= 0)
        return;
    std::unique_lock<std::mutex> lock(m_mutex);
    // The limit is tested before the slice is added: with 7 MiB waiting, a 4 MiB slice still
    // enters and makes 11.
    m_hashed.wait(lock, [this] { return m_queued < queueLimit; });
    m_queue.push_back(Slice{piece, offset, size});
    m_queued += size;
    lock.unlock();
    m_work.notify_one();
}

void PackageHasher::waitUntilHashed(std::unique_lock<std::mutex> &lock)
{
    m_hashed.wait(lock, [this] { return m_queue.empty() && !m_hashing; });
}

QByteArray PackageHasher::result()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    waitUntilHashed(lock);
    return m_hash.result();
}

void PackageHasher::reset()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    waitUntilHashed(lock);
    m_hash.reset();
}

void PackageHasher::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_work.wait(lock, [this] { return m_stop || !m_queue.empty(); });
        // A stop with slices still queued does not end the loop; they are hashed first.
        if (m_queue.empty())
            return;
        Slice slice = std::move(m_queue.front());
        m_queue.pop_front();
        m_hashing = true;
        lock.unlock();
        m_hash.addData(slice.piece.constData() + slice.offset, slice.size);
        // Let go of the piece before the caller hears of it, so the connection can fill it again.
        slice.piece = QByteArray();
        lock.lock();
        m_hashing = false;
        m_queued -= slice.size;
        m_hashed.notify_all();
    }
}
