/*
 * Names, creates, opens and unmaps the shared-memory blocks that sandboxed instances share with
 * host processes. The engine creates a block exclusively, sizes it, maps it and stamps it. The
 * host opens an existing block, checks its size and magic, and maps it.
 */
#include "engine/plugin_sandbox/ShmRegion.h"

#include "engine/plugin_sandbox/SandboxMessages.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quenlar::engine {

std::string shmRegionName(long enginePid, unsigned long long instanceNumber) {
    return "/qnp-" + std::to_string(enginePid) + "-" + std::to_string(instanceNumber);
}

std::string wakeSemaphoreName(long enginePid, unsigned long long semaphoreNumber) {
    return "/qnh-" + std::to_string(enginePid) + "-" + std::to_string(semaphoreNumber);
}

ShmRegion* createShmRegion(const std::string& name, std::string& error) {
    const int fd = ::shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    if (fd < 0) {
        error = sandbox_msg::kShmOpenFailed;
        return nullptr;
    }
    // ftruncate is retried only when a signal interrupted it. Any other failure closes the
    // descriptor and removes the name, so no half-made object stays behind.
    int sized;
    do
        sized = ::ftruncate(fd, static_cast<off_t>(kShmRegionBytes));
    while (sized != 0 && errno == EINTR);
    if (sized != 0) {
        ::close(fd);
        ::shm_unlink(name.c_str());
        error = sandbox_msg::kShmSizingFailed;
        return nullptr;
    }
    void* mapping = ::mmap(nullptr, kShmRegionBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (mapping == MAP_FAILED) {
        ::shm_unlink(name.c_str());
        error = sandbox_msg::kShmMapFailed;
        return nullptr;
    }
    // The memset below clears bytes 8 to 108,696. That range runs from requestSeq through the
    // run's four header fields, so run.blockCount reads 0. It skips magic and version, which are
    // written right after it.
    auto* region = static_cast<ShmRegion*>(mapping);
    // A new object reads as zeros; the run's tables and audio are left
    // untouched so that their pages are backed only once an offline run uses them.
    std::memset(reinterpret_cast<char*>(region) + 8, 0, offsetof(ShmRegion, run.blocks) - 8);
    region->magic = kShmMagic;
    region->version = kShmVersion;
    return region;
}

ShmRegion* createInstanceShmRegion(unsigned long long instanceNumber, std::string& name, std::string& error) {
    name = shmRegionName(static_cast<long>(::getpid()), instanceNumber);
    ::shm_unlink(name.c_str());
    return createShmRegion(name, error);
}

ShmRegion* openShmRegion(const std::string& name, ShmOpenFailure& failure) {
    failure = ShmOpenFailure::None;
    const int fd = ::shm_open(name.c_str(), O_RDWR, 0600);
    if (fd < 0) {
        failure = ShmOpenFailure::Open;
        return nullptr;
    }
    // A block shorter than the layout would fault on the first touch past its end.
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_size < static_cast<off_t>(kShmRegionBytes)) {
        ::close(fd);
        // A block that is too short is reported as a Map failure, not an Open failure.
        failure = ShmOpenFailure::Map;
        return nullptr;
    }
    void* mapping = ::mmap(nullptr, kShmRegionBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (mapping == MAP_FAILED) {
        failure = ShmOpenFailure::Map;
        return nullptr;
    }
    auto* region = static_cast<ShmRegion*>(mapping);
    // The magic can only be read once the block is mapped. A mismatch unmaps the block again
    // before returning.
    if (shmLoad(region->magic) != kShmMagic) {
        unmapShmRegion(region);
        failure = ShmOpenFailure::Magic;
        return nullptr;
    }
    return region;
}

void unmapShmRegion(ShmRegion* region) {
    if (region != nullptr)
        ::munmap(region, kShmRegionBytes);
}

} // namespace quenlar::engine
