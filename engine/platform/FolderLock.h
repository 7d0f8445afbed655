#pragma once
// The lock of a folder in which a set of files is being replaced
// (FileSetCommit), so that no two engines interleave their renames in one
// folder, and a start repairs a killed writer's set there (recoverFileSets)
// only while no live writer is at work in it. An advisory lock (flock) on an
// open file description of the folder of its own, let go with its holder's
// end, a kill included.

#include <chrono>

namespace quenlar::engine {

// One holding of a folder's lock. One thread at a time.
class FolderLock {
public:
    FolderLock() = default;
    ~FolderLock() { release(); }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // Takes the lock of the open folder `directoryFd`, waiting at most
    // `patience` while another holder has it. False when it is held all that
    // while or the folder cannot be locked.
    bool take(int directoryFd, std::chrono::milliseconds patience);
    void release();

    // How long a writer waits for another engine's renames in its folder
    // before it gives up: many times what renaming a set takes.
    static constexpr std::chrono::milliseconds kWriterPatience{10'000};

private:
    int fd_ = -1;
};

} // namespace quenlar::engine
