/*
 * Lets readers of a package file that is still being written block until the bytes they need are
 * there. The writer reports through arrived, restarted and abandon, which change the state under
 * m_mutex and then wake the waiters. Readers block in waitFor and compare generations to learn
 * that the file was emptied under them.
 */
#include "arrivingpackage.h"

#include <algorithm>
#include <chrono>
#include <utility>

ArrivingPackage::ArrivingPackage(QString path, qint64 size, qint64 directoryOffset, QByteArray directory)
    : m_path(std::move(path))
    , m_size(size)
    , m_directoryOffset(directoryOffset)
    , m_directory(std::move(directory))
{
}

void ArrivingPackage::arrived(qint64 bytes)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Reports may come late or overshoot: with m_size 100, reports of 60, 40 and 150 leave 60,
        // 60 and 100. Only restarted lowers it.
        m_available = std::max(m_available, std::min(bytes, m_size));
    }
    m_changed.notify_all();
}

void ArrivingPackage::restarted()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_available = 0;
        ++m_generation;
    }
    m_changed.notify_all();
}

void ArrivingPackage::abandon(QString why)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_abandoned = true;
        // Never empty: an empty reason would read as not abandoned.
        m_why = why.isEmpty() ? QStringLiteral("The package stopped arriving.") : std::move(why);
    }
    m_changed.notify_all();
}

qint64 ArrivingPackage::available() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_available;
}

QString ArrivingPackage::path() const
{
    return m_path;
}

qint64 ArrivingPackage::size() const
{
    return m_size;
}

qint64 ArrivingPackage::directoryOffset() const
{
    return m_directoryOffset;
}

const QByteArray &ArrivingPackage::directory() const
{
    return m_directory;
}

QString ArrivingPackage::abandonedWhy() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_why;
}

quint64 ArrivingPackage::generation() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_generation;
}

ArrivingPackage::Wait ArrivingPackage::waitFor(qint64 end, const std::function<bool()> &stop, quint64 *generation) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        // Checked before abandonment, so bytes that did arrive count as ready even afterwards. The
        // generation is read under the same lock, so it matches the bytes just counted.
        if (m_available >= end) {
            if (generation)
                *generation = m_generation;
            return Wait::Ready;
        }
        if (m_abandoned)
            return Wait::Abandoned;
        // stop runs with m_mutex held, so it must not call the locking methods of this object.
        if (stop && stop())
            return Wait::Stopped;
        // Timed: a cancel is not told to this condition variable.
        m_changed.wait_for(lock, std::chrono::milliseconds(40));
    }
}

bool ArrivingPackage::waitForRestart(quint64 generation, const std::function<bool()> &stop, int timeoutMs) const
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(m_mutex);
    // A restart that came before this call gives true at once, without asking stop or the clock.
    while (m_generation == generation) {
        if (m_abandoned || (stop && stop()) || std::chrono::steady_clock::now() >= until)
            return false;
        m_changed.wait_for(lock, std::chrono::milliseconds(40));
    }
    return true;
}
