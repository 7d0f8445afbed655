#pragma once
// Which content a file holds, as far as the file system and, when it cannot
// tell, the bytes themselves say. The device and inode say which file it is;
// the size and the modification time (to the nanosecond) which content it
// claims to hold: two identities that agree on these four are equal (==, <).
// A program can set the modification time back (cp -p, rsync -t, tar, touch
// -d) after rewriting a file in place, so equal claims do not prove equal
// content: the status change time, which no program can set, moves with a
// write (not with every one: a write through a shared map whose pages were
// already dirty, or one within the same second on a file system of whole
// seconds, may keep it). When it is where it was, nothing was seen written
// since; when it moved
// (a write, or only a chmod, a hard link, an extended attribute), the content
// hash taken when the file was read decides. Assets, asset cache files, undo
// and decode verdicts all decide "is this still that file's content" here.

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
    // A hash of every byte, taken while the file stood at this identity; empty
    // when none was taken (then a moved status change time means "changed").
    std::optional<std::uint64_t> contentHash;

    static FileIdentity of(const struct stat& st);
    // The identity of an open descriptor, or nothing when fstat fails.
    static std::optional<FileIdentity> ofDescriptor(int fd);
    // The identity of the file at a path (a symbolic link followed unless
    // followLinks is false), or nothing when there is no such entry.
    static std::optional<FileIdentity> ofPath(const std::string& path, bool followLinks = true);

    // The hash of the content of the file open on fd (or at path) while it is
    // `file`: its status is the same before and after every byte was read, so
    // the hash is of the content `file` names. Empty when it is not, on any
    // read error, when the file holds more than mostBytes bytes, or when it is
    // sparse (fewer bytes stored than its size says): a hole of gigabytes
    // after a second of audio would be read as zeros for many seconds. Without
    // a hash a later status change counts as a change, which is the safe side.
    static std::optional<std::uint64_t> hashWhileUnchanged(int fd, const FileIdentity& file,
                                                           std::int64_t mostBytes = kMaxHashBytes);
    static std::optional<std::uint64_t> hashWhileUnchanged(const std::string& path, const FileIdentity& file,
                                                           std::int64_t mostBytes = kMaxHashBytes);
    static constexpr std::int64_t kMaxHashBytes = std::int64_t{1} << 62;

    // Same file claiming the same content (device, inode, size, modification time).
    friend bool operator==(const FileIdentity& a, const FileIdentity& b) { return key(a) == key(b); }
    friend bool operator!=(const FileIdentity& a, const FileIdentity& b) { return !(a == b); }
    friend bool operator<(const FileIdentity& a, const FileIdentity& b) { return key(a) < key(b); }

    // Same file (device and inode), whatever it holds now.
    bool sameFile(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
    // Every field stat gives is the same: not even the metadata changed.
    bool sameStatus(const FileIdentity& other) const {
        return *this == other && changedNanos == other.changedNanos;
    }
    // Whether two identities, as recorded, certainly name the same content:
    // the same claim, and no status change between them or the same hash.
    bool sameContentAs(const FileIdentity& other) const {
        return *this == other && (changedNanos == other.changedNanos ||
                                  (contentHash && other.contentHash && *contentHash == *other.contentHash));
    }
    // Whether the file at path, just identified as `now`, still holds the
    // content this identity names: sameContentAs, and when only the bytes can
    // tell (the status changed, this identity carries a hash) their hash,
    // taken once and kept in `now`.
    bool heldBy(const std::string& path, FileIdentity& now) const;
    bool heldBy(int fd, FileIdentity& now) const;

private:
    using Key = std::tuple<const std::uint64_t&, const std::uint64_t&, const std::int64_t&, const std::int64_t&>;
    static Key key(const FileIdentity& f) { return std::tie(f.device, f.inode, f.size, f.modifiedNanos); }
};

}   // namespace quenlar::engine
