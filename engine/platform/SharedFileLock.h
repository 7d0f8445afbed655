#pragma once
// A lock that processes on one machine share for a file they read, merge and
// replace (the plugin database): an flock on the folder that holds the file
// (the folder of the name the path finally points at), so the lock goes with
// its holder however that process ends, and there is no lock file that
// something else (a folder, a link) could stand in for. Any thread; one
// object per holder, which holds the lock until it goes.

#include <atomic>
#include <string>

namespace quenlar::engine {

class SharedFileLock {
public:
    // Takes the lock of the file at `guardedPath`, waiting up to `waitMs`
    // for another holder, or less once `giveUp` turns true; the folder is
    // made when missing. held() says whether it was taken: not when the wait
    // ran out or was given up (waited() then says so), nor when the folder
    // cannot be opened.
    SharedFileLock(const std::string& guardedPath, int waitMs, const std::atomic<bool>* giveUp = nullptr);
    ~SharedFileLock();
    SharedFileLock(const SharedFileLock&) = delete;
    SharedFileLock& operator=(const SharedFileLock&) = delete;

    bool held() const { return fd_ >= 0; }
    // Another holder kept the lock for the whole wait.
    bool waited() const { return waited_; }

    // The folder whose lock guards the file at `guardedPath` (links of the file followed).
    static std::string lockPathFor(const std::string& guardedPath);

private:
    int fd_ = -1;
    bool waited_ = false;
};

} // namespace quenlar::engine
