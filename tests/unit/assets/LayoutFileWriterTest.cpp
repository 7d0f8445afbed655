// A decode written in place into a cache file's layout (LayoutFileWriter, and
// AssetStreamReader::readToFile over it): whatever length the file was
// planned for, the finished file holds the header of the audio found and each
// channel's samples at its place, as a read into memory gives them; audio
// longer than planned moves the channels apart, shorter moves them together.

#include "engine/assets/AssetCacheFile.h"
#include "engine/assets/AssetStreamReader.h"
#include "engine/assets/AudioFileDecoder.h"
#include "engine/assets/LayoutFileWriter.h"
#include "tests/unit/assets/AssetFixtures.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace quenlar::engine {
namespace {

// A source whose frame n of channel c is c * 1000 + n % 997 (never 0), that
// declares `declared` frames (its length too) and holds `held`.
class CountingDecoder final : public AudioFileDecoder {
public:
    CountingDecoder(int channelCount, double sampleRate, std::int64_t declared, std::int64_t held)
        : claimed(declared), frames(held) {
        channels = channelCount;
        rate = sampleRate;
        sizeBytes = held * channelCount * 4;   // as large as the PCM it holds: its claim is plausible
    }
    std::int64_t lengthFrames() override { return claimed; }
    std::int64_t declaredFrames() const override { return claimed; }
    int read(float* const* dest, int maxFrames) override {
        const auto n = static_cast<int>(std::min<std::int64_t>(maxFrames, frames - position));
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < n; ++i)
                dest[c][i] = static_cast<float>(c * 1000 + (position + i) % 997 + 1);
        position += n;
        return n;
    }

private:
    std::int64_t claimed;
    std::int64_t frames;
    std::int64_t position = 0;
};

struct Layout {
    std::uint32_t channels = 0;
    std::int64_t frames = 0;
    double rate = 0.0;
    std::vector<std::vector<float>> samples;
    std::int64_t fileBytes = 0;
};

// What the file holds, read back as the engine reads it.
Layout readLayout(int fd) {
    Layout layout;
    unsigned char header[AssetCacheFile::kHeaderBytes];
    EXPECT_EQ(::pread(fd, header, sizeof header, 0), static_cast<ssize_t>(sizeof header));
    std::uint32_t magic = 0;
    std::memcpy(&magic, header, 4);
    EXPECT_EQ(magic, AssetCacheFile::kMagic);
    std::memcpy(&layout.channels, header + 8, 4);
    std::memcpy(&layout.frames, header + 16, 8);
    std::memcpy(&layout.rate, header + 24, 8);
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    layout.fileBytes = st.st_size;
    for (std::uint32_t c = 0; c < layout.channels && c < 8; ++c) {
        std::vector<float> channel(static_cast<std::size_t>(layout.frames));
        const auto bytes = static_cast<ssize_t>(channel.size() * sizeof(float));
        EXPECT_EQ(::pread(fd, channel.data(), static_cast<std::size_t>(bytes),
                          AssetCacheFile::kHeaderBytes + static_cast<off_t>(c) * bytes),
                  bytes);
        layout.samples.push_back(std::move(channel));
    }
    return layout;
}

std::vector<std::vector<float>> samplesOf(const AudioAsset& asset) {
    std::vector<std::vector<float>> channels;
    for (int c = 0; c < asset.numChannels(); ++c)
        channels.emplace_back(asset.channel(c), asset.channel(c) + asset.numFrames());
    return channels;
}

TEST(LayoutFileWriterTest, ChannelsMoveApartAndTogetherKeepingTheirSamples) {
    // planned frames, frames written before growing to `grown`, final frames
    struct Case {
        const char* label;
        std::int64_t planned;
        std::int64_t grownTo;   // 0: no growth
        std::int64_t frames;
    };
    const Case cases[] = {
        {"as planned", 3000, 0, 3000},
        {"shorter", 3000, 0, 1234},
        {"longer", 1000, 2500, 2500},
        {"longer, then shorter than grown", 1000, 5000, 3001},
        {"a large grow", 10, 2'000'000, 2'000'000},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        constexpr int kChannels = 3;
        const int fd = ::memfd_create("layout", MFD_CLOEXEC);
        ASSERT_GE(fd, 0);
        {
            LayoutFileWriter file(fd, kChannels);
            ASSERT_TRUE(file.plan(test.planned));
            EXPECT_EQ(file.capacity(), test.planned);
            const auto fill = [&](std::int64_t from, std::int64_t to) {
                ASSERT_TRUE(file.reserve(to, from));
                std::vector<float> piece;
                for (int c = 0; c < kChannels; ++c) {
                    piece.clear();
                    for (std::int64_t n = from; n < to; ++n)
                        piece.push_back(static_cast<float>(c * 10'000'000 + n + 1));
                    ASSERT_TRUE(file.write(c, from, piece.data(), to - from));
                }
            };
            const std::int64_t first = std::min(test.planned, test.frames);
            fill(0, first);
            if (test.grownTo > 0) {
                fill(first, test.grownTo);
                EXPECT_GE(file.capacity(), test.grownTo);
            }
            ASSERT_TRUE(file.finish(test.frames, 48000.0));
        }
        const Layout layout = readLayout(fd);
        EXPECT_EQ(layout.channels, static_cast<std::uint32_t>(kChannels));
        EXPECT_EQ(layout.frames, test.frames);
        EXPECT_EQ(layout.rate, 48000.0);
        EXPECT_EQ(layout.fileBytes, AssetCacheFile::kHeaderBytes + kChannels * test.frames * 4);
        for (int c = 0; c < kChannels; ++c) {
            SCOPED_TRACE(c);
            std::int64_t wrong = 0;
            for (std::int64_t n = 0; n < test.frames; ++n)
                wrong += layout.samples[static_cast<std::size_t>(c)][static_cast<std::size_t>(n)] !=
                         static_cast<float>(c * 10'000'000 + n + 1);
            EXPECT_EQ(wrong, 0);
        }
        ::close(fd);
    }
}

// readToFile over sources whose declared length is right, too long, too short
// or absent, at their own rate and resampled: the file holds what a read into
// memory holds.
TEST(LayoutFileWriterTest, ReadToFileHoldsWhatAReadIntoMemoryHolds) {
    struct Case {
        std::int64_t declared;
        std::int64_t held;
        int channels;
    };
    const Case cases[] = {{200'000, 200'000, 2}, {300'000, 123'457, 2}, {50'000, 400'001, 3},
                          {-1, 150'000, 1},      {1, 70'000, 2}};
    for (const double targetRate : {44100.0, 48000.0}) {
        for (const Case& test : cases) {
            SCOPED_TRACE(std::to_string(targetRate) + " declared " + std::to_string(test.declared) + " held " +
                         std::to_string(test.held));
            CountingDecoder inMemory(test.channels, 44100.0, test.declared, test.held);
            AudioAsset expected;
            ASSERT_TRUE(AssetStreamReader::read(inMemory, targetRate, expected));

            CountingDecoder toFile(test.channels, 44100.0, test.declared, test.held);
            const int fd = ::memfd_create("layout", MFD_CLOEXEC);
            ASSERT_GE(fd, 0);
            AssetStreamReader::Written written;
            ASSERT_TRUE(AssetStreamReader::readToFile(toFile, targetRate, test.declared, fd, written));
            EXPECT_EQ(written.channels, test.channels);
            EXPECT_EQ(written.frames, expected.numFrames());
            EXPECT_EQ(written.sampleRate, targetRate);
            EXPECT_EQ(written.sourceRate, 44100.0);
            const Layout layout = readLayout(fd);
            EXPECT_EQ(layout.frames, expected.numFrames());
            EXPECT_EQ(layout.rate, targetRate);
            EXPECT_EQ(layout.fileBytes, AssetCacheFile::kHeaderBytes + test.channels * expected.numFrames() * 4);
            EXPECT_TRUE(layout.samples == samplesOf(expected));
            ::close(fd);
        }
    }
}

// A source with no audio writes no valid file.
TEST(LayoutFileWriterTest, NoAudioIsNoFile) {
    CountingDecoder empty(2, 44100.0, 1000, 0);
    const int fd = ::memfd_create("layout", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    AssetStreamReader::Written written;
    EXPECT_FALSE(AssetStreamReader::readToFile(empty, 44100.0, 1000, fd, written));
    EXPECT_FALSE(AssetCacheFile::holds(fd, AssetCacheFile::Shape{2, 0, 44100.0}));
    ::close(fd);
}

} // namespace
} // namespace quenlar::engine
