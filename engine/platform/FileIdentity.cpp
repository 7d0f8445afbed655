/*
 * Builds identities from stat results and decides whether a file still holds recorded content.
 * heldBy() first trusts sameContentAs(). Only when the claim matches, the status change time moved
 * and a hash was recorded does it hash the current file through hashWhileUnchanged(). That reads
 * through FileContentHash only while fstat shows the same status before and after.
 */
#include "engine/platform/FileIdentity.h"

#include "engine/platform/FileContentHash.h"

#include <fcntl.h>
#include <unistd.h>

namespace quenlar::engine {

namespace {
std::int64_t nanos(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000LL + static_cast<std::int64_t>(t.tv_nsec);
}
}   // namespace

FileIdentity FileIdentity::of(const struct stat& st) {
    FileIdentity identity;
    identity.device = static_cast<std::uint64_t>(st.st_dev);
    identity.inode = static_cast<std::uint64_t>(st.st_ino);
    identity.size = static_cast<std::int64_t>(st.st_size);
    identity.modifiedNanos = nanos(st.st_mtim);
    identity.changedNanos = nanos(st.st_ctim);
    return identity;
}

std::optional<FileIdentity> FileIdentity::ofDescriptor(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::nullopt;
    return of(st);
}

std::optional<FileIdentity> FileIdentity::ofPath(const std::string& path, bool followLinks) {
    struct stat st {};
    if (::fstatat(AT_FDCWD, path.c_str(), &st, followLinks ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return of(st);
}

std::optional<std::uint64_t> FileIdentity::hashWhileUnchanged(int fd, const FileIdentity& file,
                                                              std::int64_t mostBytes) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::nullopt;
    const FileIdentity before = of(st);
    // A file system may keep a small file's bytes in its inode (no blocks):
    // only a file missing more than that slack counts as sparse.
    constexpr std::int64_t kSparseSlack = 64 * 1024;
    // st_blocks counts 512-byte units. A 1 GiB file with 2048 blocks stores 1 MiB, which is well
    // under its size even with the 64 KiB slack added, so it is not hashed.
    const std::int64_t stored = static_cast<std::int64_t>(st.st_blocks) * 512;
    if (!before.sameStatus(file) || before.size > mostBytes || stored + kSparseSlack < before.size)
        return std::nullopt;
    const std::optional<std::uint64_t> hash = FileContentHash::of(fd);
    // A second status taken after the read, so that a change seen during it drops a hash that may
    // mix old and new bytes.
    const std::optional<FileIdentity> after = ofDescriptor(fd);
    if (!hash || !after || !after->sameStatus(file))
        return std::nullopt;
    return hash;
}

std::optional<std::uint64_t> FileIdentity::hashWhileUnchanged(const std::string& path, const FileIdentity& file,
                                                              std::int64_t mostBytes) {
    // O_NONBLOCK: a FIFO put under the name meanwhile fails the status check, never stalls the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    const std::optional<std::uint64_t> hash = hashWhileUnchanged(fd, file, mostBytes);
    ::close(fd);
    return hash;
}

bool FileIdentity::heldBy(const std::string& path, FileIdentity& now) const {
    if (sameContentAs(now))
        return true;
    if (*this != now || !contentHash)
        return false;
    // Hashes the file only while it still stands at `now` and stores the result, or nothing, in
    // `now`, so the caller keeps it as the new identity's hash.
    now.contentHash = hashWhileUnchanged(path, now);
    return now.contentHash == contentHash;
}

bool FileIdentity::heldBy(int fd, FileIdentity& now) const {
    if (sameContentAs(now))
        return true;
    if (*this != now || !contentHash)
        return false;
    now.contentHash = hashWhileUnchanged(fd, now);
    return now.contentHash == contentHash;
}

}   // namespace quenlar::engine
