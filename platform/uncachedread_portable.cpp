#include "uncachedread.h"

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

UncachedReader::UncachedReader()
    : m_buffer(new (std::nothrow) char[PieceSize])
{
}

UncachedReader::~UncachedReader()
{
    delete[] m_buffer;
}

int UncachedReader::read(const std::string &utf8Path, const Consumer &consume)
{
    if (!m_buffer)
        return ENOMEM;
    // A NUL inside the name would cut it short and name another path.
    if (utf8Path.empty() || utf8Path.find('\0') != std::string::npos)
        return EINVAL;
    // What is at the path may have changed since it was looked at: a link is not followed,
    // and a FIFO without a writer must not hold the open, so it never waits.
    int file = -1;
    do {
        file = ::open(utf8Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
    } while (file < 0 && errno == EINTR);
    if (file < 0)
        return errno;

    int failure = 0;
    struct stat status = {};
    if (::fstat(file, &status) == -1)
        failure = errno;
    else if (S_ISDIR(status.st_mode))
        failure = EISDIR;
    else if (!S_ISREG(status.st_mode))
        failure = EINVAL;
    else {
        // Cleared: a read of a regular file waits for its bytes rather than fail with EAGAIN.
        const int flags = ::fcntl(file, F_GETFL);
        if (flags == -1 || ::fcntl(file, F_SETFL, flags & ~O_NONBLOCK) == -1)
            failure = errno;
    }
    if (failure != 0) {
        ::close(file);
        return failure;
    }
#if defined(F_NOCACHE)
    if (::fcntl(file, F_NOCACHE, 1) == -1)
        failure = errno;
#elif defined(POSIX_FADV_DONTNEED)
    // Only clean pages are dropped: those of a flushed file are all clean. Reading what
    // stays cached would not tell what the device holds, so a refusal is a failure.
    failure = ::posix_fadvise(file, 0, 0, POSIX_FADV_DONTNEED);
#endif
    while (failure == 0) {
        const ssize_t got = ::read(file, m_buffer, PieceSize);
        if (got < 0) {
            if (errno != EINTR)
                failure = errno;
            continue;
        }
        if (got == 0 || !consume(m_buffer, static_cast<std::size_t>(got)))
            break;
    }
    ::close(file);
    return failure;
}
