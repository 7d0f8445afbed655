// A source's asset cache file: what its record ties it to, and which of a
// source's cache files go once nothing can use them.

#include "tests/unit/assets/AssetFixtures.h"

#include "engine/assets/AssetCacheFile.h"
#include "engine/assets/SourceCacheFile.h"
#include "engine/platform/FileContentHash.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quenlar::engine {
namespace {

using namespace testing;

class SourceCacheFileTest : public ::testing::Test {
protected:
    SourceCacheFileTest() {
        writeWav(source, 44100, {sine(441, 44100, kFrames, 0.5f)}, false);
        writeWav(other, 44100, {sine(882, 44100, kFrames, 0.5f)}, false);
        asset.sampleRate = 44100;
        asset.channels.push_back(sine(441, 44100, kFrames, 0.5f));
        directoryFd = ::open(cache.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    ~SourceCacheFileTest() override { ::close(directoryFd); }

    static FileIdentity identity(const std::string& path) {
        FileIdentity file = *FileIdentity::ofPath(path);
        file.contentHash = FileIdentity::hashWhileUnchanged(path, file);
        return file;
    }

    // Writes the cache file of `path` as `file` names it; its name.
    std::string write(const std::string& path, const FileIdentity& file) {
        const SourceCacheFile named(path, file, 44100, false);
        EXPECT_TRUE(AssetCacheFile::write(directoryFd, named.name(), asset, named.record(*file.contentHash)));
        return named.name();
    }

    // Gives the file at path another modification time: another claim.
    static void touch(const std::string& path, long seconds) {
        const timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    static constexpr int kFrames = 1000;
    TempDir files;
    TempDir cache;
    std::string source = files.file("source.wav");
    std::string other = files.file("other.wav");
    AudioAsset asset;
    int directoryFd = -1;
    const AssetCacheFile::Shape shape{1, kFrames, 44100};
};

TEST_F(SourceCacheFileTest, ARecordTiesTheFileToItsSourcesContent) {
    const FileIdentity was = identity(source);
    const std::string name = write(source, was);
    const SourceCacheFile named(source, was, 44100, false);

    FileIdentity now = *FileIdentity::ofPath(source);
    EXPECT_NE(named.mapCurrent(directoryFd, source, now, shape, 1 << 20), nullptr);
    EXPECT_EQ(now.contentHash, was.contentHash);

    // A metadata change: the bytes decide, and the record takes the new change time.
    usleep(20000);
    ASSERT_EQ(::chmod(source.c_str(), 0600), 0);
    now = *FileIdentity::ofPath(source);
    ASSERT_NE(now.changedNanos, was.changedNanos);
    EXPECT_NE(named.mapCurrent(directoryFd, source, now, shape, 1 << 20), nullptr);
    EXPECT_EQ(AssetCacheFile::readRecord(directoryFd, name)->ctimeNanos, now.changedNanos);
    EXPECT_NE(named.mapAsWas(directoryFd, was, shape), nullptr);
    // ... but not a hash bound the file passes: then it counts as changed.
    usleep(20000);
    ASSERT_EQ(::chmod(source.c_str(), 0644), 0);
    now = *FileIdentity::ofPath(source);
    EXPECT_EQ(named.mapCurrent(directoryFd, source, now, shape, 100), nullptr);

    // The file under another source's name (same shape) serves neither it nor a look-up as it was.
    const FileIdentity otherFile = identity(other);
    const SourceCacheFile otherNamed(other, otherFile, 44100, false);
    ASSERT_EQ(::renameat(directoryFd, name.c_str(), directoryFd, otherNamed.name().c_str()), 0);
    FileIdentity otherNow = *FileIdentity::ofPath(other);
    EXPECT_EQ(otherNamed.mapCurrent(directoryFd, other, otherNow, shape, 1 << 20), nullptr);
    EXPECT_EQ(otherNamed.mapAsWas(directoryFd, otherFile, shape), nullptr);
    ASSERT_EQ(::renameat(directoryFd, otherNamed.name().c_str(), directoryFd, name.c_str()), 0);

    // Other bytes under the same claim (size and modification time set back).
    auto bytes = readBytes(source);
    bytes[bytes.size() - 1] ^= 0x40;
    writeBytes(source, bytes);
    const timespec times[2] = {{0, UTIME_OMIT}, {was.modifiedNanos / 1'000'000'000, was.modifiedNanos % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
    now = *FileIdentity::ofPath(source);
    ASSERT_TRUE(now == was);
    EXPECT_EQ(named.mapCurrent(directoryFd, source, now, shape, 1 << 20), nullptr);
    // An undo's look-up of the content as it was needs no source: the record is that content's.
    EXPECT_NE(named.mapAsWas(directoryFd, was, shape), nullptr);
}

// A record is rewritten (after a metadata change of the source) only in the
// file that was mapped and checked: another file renamed to its name in
// between (another engine's file of another content under the same claim,
// another source's file moved in) keeps its own record, whatever its length,
// and so does the mapped file when its record changed meanwhile.
TEST_F(SourceCacheFileTest, ARecordIsRewrittenOnlyInTheFileThatWasMappedAndChecked) {
    const FileIdentity was = identity(source);
    const std::string name = write(source, was);
    const SourceCacheFile named(source, was, 44100, false);
    const FileIdentity otherFile = identity(other);
    const std::string otherName = write(other, otherFile);
    ASSERT_EQ(::linkat(directoryFd, name.c_str(), directoryFd, "kept.qnac", 0), 0);

    FileIdentity mappedFile;
    const auto mapped = AssetCacheFile::map(directoryFd, name, &shape, &mappedFile);
    ASSERT_NE(mapped, nullptr);
    const AssetCacheFile::SourceRecord checked = *AssetCacheFile::recordOf(*mapped);
    AssetCacheFile::SourceRecord refreshed = checked;
    refreshed.ctimeNanos += 1;

    // Another file of the same length is renamed to the name.
    const AssetCacheFile::SourceRecord otherRecord = *AssetCacheFile::readRecord(directoryFd, otherName);
    ASSERT_EQ(::renameat(directoryFd, otherName.c_str(), directoryFd, name.c_str()), 0);
    EXPECT_FALSE(AssetCacheFile::rewriteRecord(directoryFd, name, *mapped, mappedFile, checked, refreshed));
    const auto there = AssetCacheFile::readRecord(directoryFd, name);
    ASSERT_TRUE(there);
    EXPECT_EQ(there->slot, otherRecord.slot);
    EXPECT_EQ(there->ctimeNanos, otherRecord.ctimeNanos);
    EXPECT_EQ(there->contentHash, otherRecord.contentHash);

    // The mapped file back under its name: its record is rewritten, unless it
    // is no longer the one that was checked.
    ASSERT_EQ(::renameat(directoryFd, "kept.qnac", directoryFd, name.c_str()), 0);
    AssetCacheFile::SourceRecord stale = checked;
    stale.contentHash ^= 1;
    EXPECT_FALSE(AssetCacheFile::rewriteRecord(directoryFd, name, *mapped, mappedFile, stale, refreshed));
    EXPECT_EQ(AssetCacheFile::readRecord(directoryFd, name)->ctimeNanos, checked.ctimeNanos);
    EXPECT_TRUE(AssetCacheFile::rewriteRecord(directoryFd, name, *mapped, mappedFile, checked, refreshed));
    EXPECT_EQ(AssetCacheFile::readRecord(directoryFd, name)->ctimeNanos, refreshed.ctimeNanos);
}

} // namespace
} // namespace quenlar::engine
