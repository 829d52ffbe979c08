#pragma once

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <functional>
#include <mutex>

// A package file being written from its first byte on by someone else (a download), whose
// central directory through its end is known already: what the kit reads of the file waits
// until the bytes are there.
class ArrivingPackage
{
public:
    // directory: the package's bytes from directoryOffset through its end (size bytes in all).
    ArrivingPackage(QString path, qint64 size, qint64 directoryOffset, QByteArray directory);
    ArrivingPackage(const ArrivingPackage &) = delete;
    ArrivingPackage &operator=(const ArrivingPackage &) = delete;

    void arrived(qint64 bytes); // [0, bytes) of the file are written and readable; any thread
    void restarted();           // the file was emptied and starts again from byte 0
    void abandon(QString why);  // nothing more will come: readers waiting fail with why
    qint64 available() const;
    QString path() const;
    qint64 size() const;
    qint64 directoryOffset() const;
    // The bytes from directoryOffset() through the end, as given.
    const QByteArray &directory() const;
    // Why nothing more comes; empty unless abandon was called.
    QString abandonedWhy() const;

    enum class Wait {
        Ready,     // [0, end) is there
        Abandoned, // it never will be: abandonedWhy() says why
        Stopped,   // stop() said so first
    };
    // Waits until [0, end) has arrived, asking stop() every 50 ms or so. generation, when
    // given, receives how many times the file restarted before it was there: a read that
    // finds it changed after reading has read a file emptied meanwhile.
    Wait waitFor(qint64 end, const std::function<bool()> &stop, quint64 *generation = nullptr) const;
    quint64 generation() const;
    // A read found fewer bytes in the file than have arrived: the file may have been emptied
    // and restarted() not yet called. Waits up to timeoutMs for a generation after this one;
    // false when none came (or the package was abandoned, or stop() said so).
    bool waitForRestart(quint64 generation, const std::function<bool()> &stop, int timeoutMs) const;

private:
    const QString m_path;
    const qint64 m_size;
    const qint64 m_directoryOffset;
    const QByteArray m_directory;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    qint64 m_available = 0;   // guarded by m_mutex
    quint64 m_generation = 0; // guarded by m_mutex
    bool m_abandoned = false; // guarded by m_mutex
    QString m_why;            // guarded by m_mutex
};
