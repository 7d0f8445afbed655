#include "engine/platform/SharedFileLock.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace quenlar::engine {
namespace {

constexpr auto kRetryEvery = std::chrono::milliseconds(5);

} // namespace

std::string SharedFileLock::lockPathFor(const std::string& guardedPath) {
    // Two engines that name one file by two paths (a link and its target) share one lock.
    char resolved[PATH_MAX];
    if (::realpath(guardedPath.c_str(), resolved) != nullptr)
        return std::string(resolved) + ".lock";
    return guardedPath + ".lock";
}

SharedFileLock::SharedFileLock(const std::string& guardedPath, int waitMs) {
    if (guardedPath.empty() || guardedPath.find('\0') != std::string::npos)
        return;
    const std::string path = lockPathFor(guardedPath);
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    // Never through a link, never blocking on a FIFO.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (fd < 0)
        return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fd_ = fd;
            return;
        }
        if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            return;
        }
        std::this_thread::sleep_for(kRetryEvery);
    }
}

SharedFileLock::~SharedFileLock() {
    if (fd_ >= 0)
        ::close(fd_); // closing the last descriptor of the open file lets the lock go
}

} // namespace quenlar::engine
