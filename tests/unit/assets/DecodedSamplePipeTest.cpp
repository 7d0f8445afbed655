// Samples a decode child sends down a pipe (DecodedSamplePipe): what arrives
// is taken only as the header announced it and the child's answer confirms
// it; a header out of bounds, bytes short of or past the announcement, or an
// answer that says otherwise leave nothing.

#include "engine/assets/DecodedSamplePipe.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace quenlar::engine {
namespace {

std::vector<char> bytesOf(const DecodedSamplePipe::Header& header, const std::vector<float>& samples) {
    std::vector<char> bytes(sizeof header + samples.size() * sizeof(float));
    std::memcpy(bytes.data(), &header, sizeof header);
    if (!samples.empty())
        std::memcpy(bytes.data() + sizeof header, samples.data(), samples.size() * sizeof(float));
    return bytes;
}

// What a reader makes of `bytes` sent in two pieces (read in between) against the answer 2 x 3 at 48 kHz.
std::shared_ptr<const AudioAsset> received(const std::vector<char>& bytes) {
    DecodedSamplePipe pipe;
    EXPECT_TRUE(pipe.open());
    const std::size_t half = bytes.size() / 2;
    EXPECT_EQ(::write(pipe.writeEnd(), bytes.data(), half), static_cast<ssize_t>(half));
    pipe.readAvailable();
    EXPECT_EQ(::write(pipe.writeEnd(), bytes.data() + half, bytes.size() - half),
              static_cast<ssize_t>(bytes.size() - half));
    return pipe.finish(2, 3, 48000.0);
}

TEST(DecodedSamplePipeTest, TakesOnlyWhatTheHeaderAnnouncedAndTheAnswerConfirms) {
    const std::vector<float> planar{0.1f, 0.2f, 0.3f, -0.1f, -0.2f, -0.3f};
    const DecodedSamplePipe::Header good{2, 0, 3, 48000.0, 44100.0};

    const auto asset = received(bytesOf(good, planar));
    ASSERT_NE(asset, nullptr);
    ASSERT_EQ(asset->numChannels(), 2);
    ASSERT_EQ(asset->numFrames(), 3);
    EXPECT_EQ(asset->sampleRate, 48000.0);
    for (int c = 0; c < 2; ++c)
        for (int n = 0; n < 3; ++n)
            EXPECT_EQ(asset->channel(c)[n], planar[static_cast<std::size_t>(c * 3 + n)]);

    struct Case {
        const char* what;
        DecodedSamplePipe::Header header;
        std::size_t samples;
    };
    const Case refused[] = {
        {"a sample short", good, 5},
        {"a sample past the announcement", good, 7},
        {"no channels", {0, 0, 3, 48000.0, 44100.0}, 0},
        {"more channels than a file may have", {DecodedSamplePipe::kMaxChannels + 1, 0, 3, 48000.0, 44100.0}, 6},
        {"no frames", {2, 0, 0, 48000.0, 44100.0}, 0},
        {"no rate", {2, 0, 3, 0.0, 44100.0}, 6},
        {"another length than the answer's", {2, 0, 2, 48000.0, 44100.0}, 4},
        {"another rate than the answer's", {2, 0, 3, 44100.0, 44100.0}, 6},
    };
    for (const Case& c : refused) {
        std::vector<float> samples(c.samples, 0.5f);
        EXPECT_EQ(received(bytesOf(c.header, samples)), nullptr) << c.what;
    }
}

} // namespace
} // namespace quenlar::engine
