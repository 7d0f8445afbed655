/*
 * Takes an exclusive flock on the resolved folder of a guarded file, retrying a non-blocking
 * attempt every 5 ms until it succeeds, the deadline passes or the give-up flag turns true.
 * lockPathFor resolves the file, then its folder, so every path naming the file reaches one
 * folder; the constructor keeps that folder's descriptor in fd_ and the destructor closes it.
 */
#include "engine/platform/SharedFileLock.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace quenlar::engine {
namespace {

constexpr auto kRetryEvery = std::chrono::milliseconds(5);

} // namespace

std::string SharedFileLock::lockPathFor(const std::string& guardedPath) {
    // Two engines that name one file by two paths (a link and its target) share one lock.
    char resolved[PATH_MAX];
    // realpath fails while the file does not exist yet; the given path is then used as it stands
    // and only its folder is resolved.
    const std::string file = ::realpath(guardedPath.c_str(), resolved) != nullptr ? resolved : guardedPath;
    std::string folder = std::filesystem::path(file).parent_path().string();
    // A bare file name has an empty parent, so the working folder is used.
    if (folder.empty())
        folder = ".";
    return ::realpath(folder.c_str(), resolved) != nullptr ? std::string(resolved) : folder;
}

SharedFileLock::SharedFileLock(const std::string& guardedPath, int waitMs, const std::atomic<bool>* giveUp) {
    // A NUL inside the path would cut it short at c_str() and name another file; the object then
    // stays not held.
    if (guardedPath.empty() || guardedPath.find('\0') != std::string::npos)
        return;
    std::error_code ignored;
    // Errors are ignored here: the open below fails when the folder is still missing.
    std::filesystem::create_directories(std::filesystem::path(guardedPath).parent_path(), ignored);
    const int fd = ::open(lockPathFor(guardedPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    // With waitMs zero or negative the deadline has already passed, so exactly one attempt is
    // made.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fd_ = fd;
            return;
        }
        // EINTR is retried like a busy lock; any other error gives up without setting waited_.
        if (errno != EWOULDBLOCK && errno != EINTR) {
            ::close(fd);
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline || (giveUp != nullptr && giveUp->load())) {
            waited_ = true;
            ::close(fd);
            return;
        }
        std::this_thread::sleep_for(kRetryEvery);
    }
}

SharedFileLock::~SharedFileLock() {
    if (fd_ >= 0)
        ::close(fd_); // closing the last descriptor of the open folder lets the lock go
}

} // namespace quenlar::engine
