#pragma once
// Which file a path or descriptor names, as fully as the file system tells:
// the device and inode say which file it is, the size and the modification
// and status change times (to the nanosecond) say which content it holds. A
// replacement changes the inode; any write changes the status change time,
// which no writer can set back. Assets, decode verdicts and the recovery of
// interrupted file sets all compare files through this one type.

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

namespace quenlar::engine {

struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNanos = 0;
    std::int64_t changedNanos = 0;

    static FileIdentity of(const struct stat& st);
    // The identity of an open descriptor, or nothing when fstat fails.
    static std::optional<FileIdentity> ofDescriptor(int fd);
    // The identity of the file at a path (a symbolic link followed unless
    // followLinks is false), or nothing when there is no such entry.
    static std::optional<FileIdentity> ofPath(const std::string& path, bool followLinks = true);

    // Same file, same content as far as the file system can tell.
    friend bool operator==(const FileIdentity& a, const FileIdentity& b) { return key(a) == key(b); }
    friend bool operator!=(const FileIdentity& a, const FileIdentity& b) { return !(a == b); }
    friend bool operator<(const FileIdentity& a, const FileIdentity& b) { return key(a) < key(b); }

    // Same file (device and inode), whatever it holds now.
    bool sameFile(const FileIdentity& other) const { return device == other.device && inode == other.inode; }

private:
    using Key = std::tuple<const std::uint64_t&, const std::uint64_t&, const std::int64_t&, const std::int64_t&,
                           const std::int64_t&>;
    static Key key(const FileIdentity& f) {
        return std::tie(f.device, f.inode, f.size, f.modifiedNanos, f.changedNanos);
    }
};

}   // namespace quenlar::engine
