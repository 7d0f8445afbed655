// A file's identity tells content, not metadata: a rewrite whose writer set
// the size and modification time back is another content, a chmod, a hard
// link or an extended attribute is none.
#include "engine/platform/FileContentHash.h"
#include "engine/platform/FileIdentity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace fs = std::filesystem;
using quenlar::engine::FileContentHash;
using quenlar::engine::FileIdentity;

namespace {

struct Folder {
    fs::path path = fs::temp_directory_path() / ("qnl-identity-" + std::to_string(::getpid()));
    Folder() { fs::create_directories(path); }
    ~Folder() { fs::remove_all(path); }
};

void write(const fs::path& path, const std::string& bytes, std::ios::openmode mode = std::ios::binary) {
    std::ofstream(path, mode) << bytes;
}

// Lets the status change time move on whatever the clock's grain.
void tick() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

// Sets the modification time of path back to what `was` had.
void setMtimeBack(const fs::path& path, const FileIdentity& was) {
    const timespec times[2] = {{0, UTIME_OMIT}, {was.modifiedNanos / 1'000'000'000, was.modifiedNanos % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

} // namespace

TEST(FileIdentityTest, OnlyAChangeOfContentMakesAFileChanged) {
    Folder folder;
    const fs::path file = folder.path / "take.wav";
    const std::string original(100'000, 'a');
    std::string rewritten = original;
    rewritten[54'321] = 'b';   // one byte deep inside: not in a head or tail block

    struct Case {
        const char* what;
        std::function<void(const FileIdentity&)> change;
        bool sameContent;
    };
    const Case cases[] = {
        {"chmod", [&](const FileIdentity&) { fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write); },
         true},
        {"hard link", [&](const FileIdentity&) { fs::create_hard_link(file, folder.path / "link.wav"); }, true},
        {"extended attribute",
         [&](const FileIdentity&) { ASSERT_EQ(::setxattr(file.c_str(), "user.indexed", "1", 1, 0), 0); }, true},
        {"rewrite in place, time set back",
         [&](const FileIdentity& was) {
             write(file, rewritten, std::ios::binary | std::ios::in | std::ios::out);
             setMtimeBack(file, was);
         },
         false},
        {"rewrite in place of the same bytes", [&](const FileIdentity& was) {
             write(file, original, std::ios::binary | std::ios::in | std::ios::out);
             setMtimeBack(file, was);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(folder.path / "link.wav");
        write(file, original);
        FileIdentity was = *FileIdentity::ofPath(file);
        was.contentHash = FileIdentity::hashWhileUnchanged(file.string(), was);
        ASSERT_TRUE(was.contentHash.has_value());
        tick();
        c.change(was);
        FileIdentity now = *FileIdentity::ofPath(file);
        EXPECT_EQ(now, was);                               // the same claim: inode, size, modification time
        EXPECT_NE(now.changedNanos, was.changedNanos);     // yet the status changed
        EXPECT_EQ(was.heldBy(file.string(), now), c.sameContent);
        EXPECT_TRUE(now.contentHash.has_value());          // decided by the bytes, and kept
        // Without a hash of what it held, only an unchanged status proves the content.
        FileIdentity unhashed = was;
        unhashed.contentHash.reset();
        FileIdentity again = *FileIdentity::ofPath(file);
        EXPECT_FALSE(unhashed.heldBy(file.string(), again));
    }
}

TEST(FileIdentityTest, ANewClaimIsAnotherContentAndAnUntouchedFileIsReadNoMore) {
    Folder folder;
    const fs::path file = folder.path / "take.wav";
    write(file, std::string(4096, 'a'));
    FileIdentity was = *FileIdentity::ofPath(file);
    was.contentHash = FileIdentity::hashWhileUnchanged(file.string(), was);

    // Untouched: the status alone answers, no byte is read (no hash is taken).
    FileIdentity now = *FileIdentity::ofPath(file);
    EXPECT_TRUE(was.heldBy(file.string(), now));
    EXPECT_FALSE(now.contentHash.has_value());

    // The same bytes as a new file renamed over it: another inode, another file.
    tick();
    write(folder.path / "copy.wav", std::string(4096, 'a'));
    fs::rename(folder.path / "copy.wav", file);
    now = *FileIdentity::ofPath(file);
    EXPECT_NE(now, was);
    EXPECT_FALSE(was.heldBy(file.string(), now));
}

TEST(FileIdentityTest, TheHashCoversEveryByteAtAnyLength) {
    // Lengths around the 32-byte stripe and the 1 MiB read: a change of any
    // one byte changes the hash, and the file's hash is that of its bytes.
    Folder folder;
    for (const std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{31}, std::size_t{32},
                                     std::size_t{33}, std::size_t{1} << 20, (std::size_t{1} << 20) + 7}) {
        SCOPED_TRACE(length);
        std::string bytes(length, '\0');
        for (std::size_t i = 0; i < length; ++i)
            bytes[i] = static_cast<char>(i * 131 + 7);
        const fs::path file = folder.path / "bytes";
        write(file, bytes);
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const auto hash = FileContentHash::of(fd);
        ::close(fd);
        ASSERT_TRUE(hash.has_value());
        EXPECT_EQ(*hash, FileContentHash::ofBytes(bytes.data(), bytes.size()));
        for (const std::size_t at : {std::size_t{0}, length / 2, length - 1}) {
            if (length == 0)
                break;
            std::string other = bytes;
            other[at] = static_cast<char>(other[at] ^ 1);
            EXPECT_NE(FileContentHash::ofBytes(other.data(), other.size()), *hash) << "byte " << at;
        }
        EXPECT_NE(FileContentHash::ofBytes(bytes.data(), bytes.size()),
                  FileContentHash::ofBytes((bytes + '\0').data(), length + 1));
    }
}

TEST(FileIdentityTest, OnlyAFileOfStoredBytesWithinTheBoundIsHashed) {
    // A sparse file (a short content followed by a hole of a gigabyte) or one
    // beyond the bound the caller gives is not read at all: no hash. A dense
    // file within the bound is hashed as its bytes.
    Folder folder;
    const std::string bytes(200'000, 'x');
    const fs::path dense = folder.path / "dense";
    write(dense, bytes);
    const fs::path sparse = folder.path / "sparse";
    write(sparse, bytes);
    ASSERT_EQ(::truncate(sparse.c_str(), off_t{1} << 30), 0);

    struct Case {
        const fs::path* file;
        std::int64_t bound;
        bool hashed;
    };
    const std::int64_t size = static_cast<std::int64_t>(bytes.size());
    for (const Case& c : {Case{&dense, FileIdentity::kMaxHashBytes, true}, Case{&dense, size, true},
                          Case{&dense, size - 1, false}, Case{&sparse, FileIdentity::kMaxHashBytes, false}}) {
        SCOPED_TRACE(c.file->string() + " bound " + std::to_string(c.bound));
        const auto was = FileIdentity::ofPath(c.file->string());
        ASSERT_TRUE(was.has_value());
        const auto hash = FileIdentity::hashWhileUnchanged(c.file->string(), *was, c.bound);
        EXPECT_EQ(hash.has_value(), c.hashed);
        if (hash)
            EXPECT_EQ(*hash, FileContentHash::ofBytes(bytes.data(), bytes.size()));
    }
}
