#include "engine/platform/FileIdentity.h"

#include <fcntl.h>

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

}   // namespace quenlar::engine
