#pragma once

#include <cstddef>
#include <functional>
#include <string>

// Reads files as the device gives them back, not as the system's cache remembers them, so
// that what a stick really stores can be compared with what was written to it. Flush the
// file first: only bytes already on the device can be read from it.
//   POSIX: the file's cached pages are dropped (posix_fadvise DONTNEED, F_NOCACHE on
//   macOS) before it is read.
//   Windows: opened with FILE_FLAG_NO_BUFFERING, read into a buffer aligned to 64 KiB in
//   pieces of a whole number of 64 KiB, which suits every sector size.
// One reader reads one file at a time; give each thread its own.
class UncachedReader
{
public:
    // Bytes one piece holds at most.
    static constexpr std::size_t PieceSize = 1024 * 1024;

    // Receives the file's bytes in order; false stops the reading.
    using Consumer = std::function<bool(const char *data, std::size_t size)>;

    UncachedReader();
    ~UncachedReader();
    UncachedReader(const UncachedReader &) = delete;
    UncachedReader &operator=(const UncachedReader &) = delete;

    // Reads the file at utf8Path (either separator on Windows) from start to end, giving
    // each piece to consume. 0 once the whole file was given, or when consume stopped it;
    // otherwise the system's error code (errno; GetLastError() on Windows), also when the
    // buffer could not be had or the path is not valid UTF-8 or holds a NUL.
    int read(const std::string &utf8Path, const Consumer &consume);

private:
    char *m_buffer = nullptr;
};
