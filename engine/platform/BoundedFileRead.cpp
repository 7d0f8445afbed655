/*
 * Reads a whole regular file within a byte limit. readBoundedFile stats the path, opens it
 * non-blocking, checks the open descriptor again, and hands it to readAll. readAll reads until end
 * of file or until one byte beyond the limit. Any status other than read leaves bytes empty.
 */
#include "engine/platform/BoundedFileRead.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quenlar::engine {
namespace {

// Reads fd to its end into bytes, stopping one byte past maxBytes.
BoundedReadStatus readAll(int fd, std::size_t expected, std::size_t maxBytes, std::string& bytes) {
    // One byte more than expected, so end of file is seen without a resize; for example, a 10-byte
    // file gets an 11-byte buffer, and read returns 10, then 0.
    bytes.resize(std::min(expected, maxBytes) + 1);
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            if (bytes.size() > maxBytes)
                break;
            // A full buffer grows to double its size plus 4096, but never past maxBytes + 1. Once
            // it holds maxBytes + 1 bytes, the loop stops and the file is tooLarge.
            bytes.resize(std::min<std::size_t>(bytes.size() * 2 + 4096, maxBytes + 1));
        }
        const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        // A read interrupted by a signal is retried.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return BoundedReadStatus::unreadable;
        if (n == 0)
            break;
        filled += static_cast<std::size_t>(n);
    }
    if (filled > maxBytes)
        return BoundedReadStatus::tooLarge;
    bytes.resize(filled);
    return BoundedReadStatus::read;
}

} // namespace

BoundedReadStatus readBoundedFile(const std::string& path, std::int64_t maxBytes, std::string& bytes) {
    bytes.clear();
    // A negative limit is treated as 0, so only an empty file can be read.
    if (maxBytes < 0)
        maxBytes = 0;
    struct stat st{};
    if (path.empty() || path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 ||
        S_ISDIR(st.st_mode))
        return BoundedReadStatus::notAFile;
    if (!S_ISREG(st.st_mode))
        return BoundedReadStatus::unreadable; // a FIFO, a device or a socket: there, but no file to read
    // Refused on the stat size before opening; the fstat check repeats this for a file replaced in
    // between.
    if (st.st_size > maxBytes)
        return BoundedReadStatus::tooLarge;
    // O_NONBLOCK: a FIFO swapped in after the stat cannot stall the caller.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return BoundedReadStatus::unreadable;
    BoundedReadStatus status = BoundedReadStatus::unreadable;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        status = st.st_size > maxBytes ? BoundedReadStatus::tooLarge
                                       : readAll(fd, static_cast<std::size_t>(st.st_size),
                                                 static_cast<std::size_t>(maxBytes), bytes);
    ::close(fd);
    if (status != BoundedReadStatus::read)
        bytes.clear();
    return status;
}

} // namespace quenlar::engine
