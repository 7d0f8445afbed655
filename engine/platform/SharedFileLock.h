#pragma once
// A lock that processes on one machine share through a small file beside the
// file it guards ("<name>.lock", next to the name the path finally points
// at): flock, so the lock goes with its holder however that process ends.
// For files that several engines read, merge and replace (the plugin
// database). Any thread; one object per holder, which holds the lock until it goes.

#include <string>

namespace quenlar::engine {

class SharedFileLock {
public:
    // Takes the lock of the file at `guardedPath`, waiting up to `waitMs`
    // for another holder; the folder is made when missing. held() says
    // whether it was taken: not when the wait ran out, when the lock file
    // cannot be made, or when something other than a regular file (a link,
    // a folder, a FIFO) stands under its name.
    SharedFileLock(const std::string& guardedPath, int waitMs);
    ~SharedFileLock();
    SharedFileLock(const SharedFileLock&) = delete;
    SharedFileLock& operator=(const SharedFileLock&) = delete;

    bool held() const { return fd_ >= 0; }

    // The lock file of the file at `guardedPath` (links of the file followed).
    static std::string lockPathFor(const std::string& guardedPath);

private:
    int fd_ = -1;
};

} // namespace quenlar::engine
