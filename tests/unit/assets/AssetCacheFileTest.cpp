// The ".qnac" asset cache: what is written, when it is mapped, what is refused,
// and where it may live.

#include "tests/unit/assets/AssetFixtures.h"

#include "engine/assets/AssetCacheFile.h"
#include "engine/assets/AssetLoader.h"
#include "engine/assets/SourceCacheFile.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quenlar::engine {
namespace {

using namespace testing;
namespace fs = std::filesystem;

template <typename T>
T field(const std::vector<unsigned char>& bytes, std::size_t offset) {
    T v;
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
}

template <typename T>
void setField(std::vector<unsigned char>& bytes, std::size_t offset, T v) {
    std::memcpy(bytes.data() + offset, &v, sizeof v);
}

class AssetCacheFileTest : public ::testing::Test {
protected:
    AssetCacheFileTest() {
        left = sine(441, 44100, kFrames, 0.5f);
        right = sine(882, 44100, kFrames, -0.25f);
        writeWav(source, 44100, {left, right}, true);
    }

    std::shared_ptr<const AudioAsset> load() {
        code.clear();
        message.clear();
        return AssetLoader::load(source, 44100, code, message);
    }

    std::string cachePath() const {
        return cache.file(SourceCacheFile(source, *FileIdentity::ofPath(source), 44100, false).name());
    }

    // Every sample of a loaded asset equals the float WAV it came from.
    void expectSourceSamples(const AudioAsset& asset) {
        ASSERT_EQ(asset.numChannels(), 2);
        ASSERT_EQ(asset.numFrames(), kFrames);
        EXPECT_EQ(asset.sampleRate, 44100.0);
        EXPECT_EQ(0, std::memcmp(asset.channel(0), left.data(), kFrames * sizeof(float)));
        EXPECT_EQ(0, std::memcmp(asset.channel(1), right.data(), kFrames * sizeof(float)));
    }

    static constexpr int kFrames = 2000;
    TempDir files;
    TempDir cache;
    std::string source = files.file("source.wav");
    ScopedEnv cacheDir{"QUENLAR_CACHE_DIR", cache.path()};
    ScopedEnv threshold{"QUENLAR_STREAM_THRESHOLD_MB", std::string("0")};
    std::vector<float> left, right;
    std::string code, message;
};

TEST_F(AssetCacheFileTest, ThresholdZeroWritesExactlyOneCacheFileAndMapsIt) {
    const auto asset = load();
    ASSERT_NE(asset, nullptr) << message;
    EXPECT_NE(asset->mapBase, nullptr);
    EXPECT_TRUE(asset->channels.empty());
    expectSourceSamples(*asset);

    const auto name = fs::path(cachePath()).filename().string();
    EXPECT_EQ(cache.list(), std::vector<std::string>{name});
    // "<16 hex digits of the source's slot>-<16 of its claim>.qnac"
    EXPECT_EQ(name.size(), 38u);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 16u);
    EXPECT_TRUE(name.ends_with(".qnac"));

    const auto bytes = readBytes(cachePath());
    ASSERT_EQ(bytes.size(), 32u + 2u * kFrames * 4u + AssetCacheFile::kRecordBytes);   // the source's record last
    EXPECT_EQ((std::vector<unsigned char>(bytes.begin(), bytes.begin() + 4)),
              (std::vector<unsigned char>{0x43, 0x41, 0x4E, 0x51}));
    EXPECT_EQ(field<std::uint32_t>(bytes, 4), AssetCacheFile::kVersion);
    EXPECT_EQ(field<std::uint32_t>(bytes, 8), 2u);
    EXPECT_EQ(field<std::uint32_t>(bytes, 12), 0u);
    EXPECT_EQ(field<std::int64_t>(bytes, 16), kFrames);
    EXPECT_EQ(field<double>(bytes, 24), 44100.0);
    EXPECT_EQ(0, std::memcmp(bytes.data() + 32, left.data(), kFrames * 4));
    EXPECT_EQ(0, std::memcmp(bytes.data() + 32 + kFrames * 4, right.data(), kFrames * 4));
}

TEST_F(AssetCacheFileTest, AssetsUpToTheThresholdStayInMemory) {
    // 2 x 2000 x 4 = 16,000 bytes: under 1 MiB, so nothing is written.
    ScopedEnv oneMiB{"QUENLAR_STREAM_THRESHOLD_MB", std::string("1")};
    const auto asset = load();
    ASSERT_NE(asset, nullptr) << message;
    EXPECT_EQ(asset->mapBase, nullptr);
    expectSourceSamples(*asset);
    EXPECT_TRUE(cache.list().empty());
}

TEST_F(AssetCacheFileTest, ThresholdIsReadFromLeadingDigits) {
    constexpr std::int64_t MiB = 1024 * 1024;
    const struct {
        std::optional<std::string> value;
        std::int64_t bytes;
    } cases[] = {{std::nullopt, 64 * MiB}, {"0", 0},   {"3", 3 * MiB},     {"12mb", 12 * MiB},
                 {"-1", 64 * MiB},         {"abc", 0}, {"", 0},            {"1000000", 1000000 * MiB}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        ScopedEnv env{"QUENLAR_STREAM_THRESHOLD_MB", c.value};
        EXPECT_EQ(AssetCacheFile::thresholdBytes(), c.bytes);
    }
}

TEST_F(AssetCacheFileTest, UnchangedSourceIsMappedWithoutDecodingAndAnyRewriteIsSeen) {
    ASSERT_NE(load(), nullptr) << message;
    {
        // The cache file is used whatever the current threshold: an asset
        // below the default one would otherwise be decoded into memory.
        ScopedEnv largeThreshold{"QUENLAR_STREAM_THRESHOLD_MB", std::nullopt};
        const auto mapped = load();
        ASSERT_NE(mapped, nullptr) << message;
        EXPECT_NE(mapped->mapBase, nullptr);
        expectSourceSamples(*mapped);
    }

    // Silence the source's samples while keeping its header, size and
    // modification time (an in-place rewrite whose writer set the time back):
    // another content, decoded anew, never taken from the old one's cache file.
    struct stat before{};
    ASSERT_EQ(::stat(source.c_str(), &before), 0);
    auto silenced = readBytes(source);
    std::fill(silenced.end() - kFrames * 2 * static_cast<long>(sizeof(float)), silenced.end(), 0);
    writeBytes(source, silenced);
    const timespec same[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), same, 0), 0);
    struct stat after{};
    ASSERT_EQ(::stat(source.c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino);
    const auto decoded = load();
    ASSERT_NE(decoded, nullptr) << message;
    ASSERT_EQ(decoded->numFrames(), kFrames);
    EXPECT_EQ(*std::max_element(decoded->channel(0), decoded->channel(0) + kFrames), 0.0f);
}

TEST_F(AssetCacheFileTest, CacheFilesOfAnotherShapeThanTheSourceAreDecodedAgain) {
    ASSERT_NE(load(), nullptr) << message;
    const auto good = readBytes(cachePath());
    constexpr std::int64_t kFortyEightMinutes = 48LL * 60 * 44100;
    const struct {
        const char* name;
        std::function<void(std::vector<unsigned char>&)> damage;
        std::int64_t sparseLength; // the file extended (without data) to this many bytes
        bool soundAlone;           // a valid file on its own (its length is what its header says)
    } cases[] = {
        {"one frame fewer", [](auto& b) { setField<std::int64_t>(b, 16, kFrames - 1); }, 0, false},
        {"one channel", [](auto& b) { setField<std::uint32_t>(b, 8, 1); }, 0, false},
        {"another rate", [](auto& b) { setField<double>(b, 24, 48000.0); }, 0, true},
        {"48 minutes", [](auto& b) { setField<std::int64_t>(b, 16, kFortyEightMinutes); },
         32 + 2 * kFortyEightMinutes * 4 + AssetCacheFile::kRecordBytes, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = good;
        c.damage(bytes);
        writeBytes(cachePath(), bytes);
        if (c.sparseLength > 0)
            ASSERT_EQ(::truncate(cachePath().c_str(), c.sparseLength), 0);
        EXPECT_EQ(AssetCacheFile::map(cachePath()) != nullptr, c.soundAlone); // if sound, wrong for this source

        const auto asset = load();
        ASSERT_NE(asset, nullptr) << message;
        EXPECT_NE(asset->mapBase, nullptr);
        expectSourceSamples(*asset);
        EXPECT_EQ(readBytes(cachePath()), good);
    }
}

// A resampled asset is cached under the name of the resampler that made it: a
// cache file of the right shape under the name an earlier resampler's samples
// had (they lagged the source by two frames) is not mapped in its place.
TEST_F(AssetCacheFileTest, ResampledAssetsAreNotTakenFromAnEarlierResamplersCacheFile) {
    const FileIdentity stamp = *FileIdentity::ofPath(source);
    const auto fresh = AssetLoader::load(source, 48000, code, message);
    ASSERT_NE(fresh, nullptr) << message;
    const auto cached = cache.file(SourceCacheFile(source, stamp, 48000, true).name());
    auto earlier = readBytes(cached);
    std::fill(earlier.begin() + 32, earlier.end(), 0);   // the same header, other samples
    ASSERT_EQ(std::remove(cached.c_str()), 0);
    writeBytes(cache.file(SourceCacheFile(source, stamp, 48000, false).name()), earlier);

    const auto asset = AssetLoader::load(source, 48000, code, message);
    ASSERT_NE(asset, nullptr) << message;
    ASSERT_EQ(asset->numFrames(), fresh->numFrames());
    for (int c = 0; c < 2; ++c)
        EXPECT_EQ(0, std::memcmp(asset->channel(c), fresh->channel(c),
                                 static_cast<std::size_t>(fresh->numFrames()) * sizeof(float)));
    EXPECT_EQ(readBytes(cached).size(), earlier.size());
}

TEST_F(AssetCacheFileTest, DamagedCacheFilesAreIgnoredAndRewritten) {
    ASSERT_NE(load(), nullptr) << message;
    const auto good = readBytes(cachePath());
    const double nan = std::numeric_limits<double>::quiet_NaN();

    const struct {
        const char* name;
        std::function<void(std::vector<unsigned char>&)> damage;
    } cases[] = {
        {"wrong magic", [](auto& b) { b[0] = 'X'; }},
        {"version 2 (older)", [](auto& b) { setField<std::uint32_t>(b, 4, 2); }},
        {"version 4", [](auto& b) { setField<std::uint32_t>(b, 4, 4); }},
        {"65 channels", [](auto& b) { setField<std::uint32_t>(b, 8, 65); }},
        {"0 channels", [](auto& b) { setField<std::uint32_t>(b, 8, 0); }},
        {"negative frames", [](auto& b) { setField<std::int64_t>(b, 16, -1); }},
        {"one frame more than held", [](auto& b) { setField<std::int64_t>(b, 16, kFrames + 1); }},
        // 64 channels x 2^56 frames x 4 bytes wraps to 0 in 64 bits.
        {"size product overflows",
         [](auto& b) {
             setField<std::uint32_t>(b, 8, 64);
             setField<std::int64_t>(b, 16, std::int64_t{1} << 56);
         }},
        {"rate not a number", [nan](auto& b) { setField<double>(b, 24, nan); }},
        {"shorter than a header", [](auto& b) { b.resize(20); }},
        {"data cut short", [](auto& b) { b.resize(b.size() - 1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = good;
        c.damage(bytes);
        writeBytes(cachePath(), bytes);
        EXPECT_EQ(AssetCacheFile::map(cachePath()), nullptr);

        const auto asset = load();
        ASSERT_NE(asset, nullptr) << message;
        EXPECT_NE(asset->mapBase, nullptr);
        expectSourceSamples(*asset);
        EXPECT_EQ(readBytes(cachePath()), good);
        EXPECT_EQ(cache.list().size(), 1u);
    }
}

// A finite sample limit makes the map read every sample: one beyond the limit,
// or NaN, anywhere in any channel refuses the file; an infinite limit reads none.
TEST_F(AssetCacheFileTest, SamplesBeyondTheExpectedLimitRefuseTheFile) {
    ASSERT_NE(load(), nullptr) << message;
    const auto good = readBytes(cachePath());
    const float justOver = std::nextafter(1.0f, 2.0f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* name;
        float limit;
        std::size_t index; // sample index across both channels, channel 0 first
        float value;
        bool mapped;
    } cases[] = {
        {"at the limit", 1.0f, 0, -1.0f, true},
        {"just over, first sample", 1.0f, 0, justOver, false},
        {"just over, last sample", 1.0f, 2 * kFrames - 1, -justOver, false},
        {"1e30 in the second channel", 1.0f, kFrames + 7, 1e30f, false},
        {"NaN", 1.0f, 5, nan, false},
        {"within a resampled range", 1.5f, 9, 1.25f, true},
        {"no declared range", inf, 9, 1e30f, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = good;
        setField<float>(bytes, 32 + 4 * c.index, c.value);
        writeBytes(cachePath(), bytes);
        const AssetCacheFile::Shape shape{2, kFrames, 44100.0, c.limit};
        EXPECT_EQ(AssetCacheFile::map(cachePath(), &shape) != nullptr, c.mapped);
    }
}

// The samples of a cache file are read once, not on every map: the file the
// engine wrote, and a file whose samples passed the check, are sealed by their
// modification time. A change made in place by another program moves that time
// and is read and refused; the same change with the old time set back shows
// that a sealed file's samples are not read again.
TEST_F(AssetCacheFileTest, SamplesAreReadOncePerFileAndAChangedFileIsReadAgain) {
    ASSERT_NE(load(), nullptr) << message;
    const auto good = readBytes(cachePath());
    const AssetCacheFile::Shape shape{2, kFrames, 44100.0, 1.0f};
    // Writes 1e30 over one sample in place, the header kept; with keepTime the
    // modification time is set back to what it was.
    const auto damageInPlace = [&](bool keepTime) {
        struct stat before{};
        ASSERT_EQ(::stat(cachePath().c_str(), &before), 0);
        const int fd = ::open(cachePath().c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const float beyond = 1e30f;
        ASSERT_EQ(::pwrite(fd, &beyond, sizeof beyond, 32 + 4 * (kFrames + 11)), static_cast<ssize_t>(sizeof beyond));
        ::close(fd);
        if (keepTime) {
            const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
            ASSERT_EQ(::utimensat(AT_FDCWD, cachePath().c_str(), times, 0), 0);
        }
    };
    const struct {
        const char* name;
        bool writtenByTheEngine; // else the same bytes are written by another program
    } cases[] = {{"written by the engine", true}, {"written elsewhere, then checked once", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.writtenByTheEngine) {
            fs::remove(cachePath());
            ASSERT_NE(load(), nullptr) << message; // decoded and written anew
            ASSERT_EQ(readBytes(cachePath()), good);
        } else {
            writeBytes(cachePath(), good);
            ASSERT_NE(AssetCacheFile::map(cachePath(), &shape), nullptr); // read, found within range
        }
        damageInPlace(true);
        EXPECT_NE(AssetCacheFile::map(cachePath(), &shape), nullptr) << "a sealed file's samples were read again";
        damageInPlace(false);
        EXPECT_EQ(AssetCacheFile::map(cachePath(), &shape), nullptr) << "a changed file was not read";
    }
}

TEST_F(AssetCacheFileTest, TemporaryFileNeverFollowsAPlantedSymlink) {
    // A link where a predictable temporary name would be, pointing at a file that must stay intact.
    const auto victim = files.file("victim");
    writeBytes(victim, {'k', 'e', 'e', 'p'});
    const auto name = fs::path(cachePath()).filename().string();
    fs::create_symlink(victim, cache.file(name + ".tmp"));

    const auto asset = load();
    ASSERT_NE(asset, nullptr) << message;
    EXPECT_NE(asset->mapBase, nullptr);
    EXPECT_EQ(readBytes(victim), (std::vector<unsigned char>{'k', 'e', 'e', 'p'}));
    EXPECT_EQ(cache.list(), (std::vector<std::string>{name, name + ".tmp"}));
}

TEST_F(AssetCacheFileTest, DefaultDirectoryIsPrivateAndRefusedWhenNotOurs) {
    TempDir tmp;
    ScopedEnv noExplicitDir{"QUENLAR_CACHE_DIR", std::nullopt};
    ScopedEnv tmpdir{"TMPDIR", tmp.path()};
    // One folder per user, so that no user can take the name from another.
    const auto dir = tmp.file("quenlar-asset-cache-" + std::to_string(::geteuid()));
    bool isDefault = false;
    ASSERT_EQ(AssetCacheFile::directory(isDefault), dir);
    EXPECT_TRUE(isDefault);

    // Created fresh: mode 0700 and the cache file inside.
    {
        const auto asset = load();
        ASSERT_NE(asset, nullptr) << message;
        EXPECT_NE(asset->mapBase, nullptr);
        struct stat st{};
        ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(fs::path(cachePath()).filename(), fs::directory_iterator(dir)->path().filename());
        fs::remove_all(dir);
    }

    const auto elsewhere = tmp.file("elsewhere");
    const struct {
        const char* name;
        std::function<void()> prepare;
    } refused[] = {
        {"symlink", [&] { fs::create_directory(elsewhere); fs::create_directory_symlink(elsewhere, dir); }},
        {"world-writable", [&] { fs::create_directory(dir); ::chmod(dir.c_str(), 0777); }},
        {"owned by another user",
         [&] {
             fs::create_directory(dir);
             ::chmod(dir.c_str(), 0700);
             ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
         }},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "owned by another user" && ::geteuid() != 0)
            continue;   // only root can give a directory away
        c.prepare();
        const auto asset = load();
        ASSERT_NE(asset, nullptr) << message;
        EXPECT_EQ(asset->mapBase, nullptr);   // decoded, kept in memory
        expectSourceSamples(*asset);
        if (fs::exists(elsewhere))
            EXPECT_TRUE(fs::is_empty(elsewhere));
        if (!fs::is_symlink(dir))
            EXPECT_TRUE(fs::is_empty(dir));
        fs::remove(dir);
        fs::remove_all(elsewhere);
    }
}

} // namespace
} // namespace quenlar::engine
