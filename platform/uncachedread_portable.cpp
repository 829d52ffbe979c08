#include "uncachedread.h"

#include <cerrno>
#include <fcntl.h>
#include <new>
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
    int file = -1;
    do {
        file = ::open(utf8Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (file < 0 && errno == EINTR);
    if (file < 0)
        return errno;

    int failure = 0;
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
