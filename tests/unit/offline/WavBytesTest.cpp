// The engine's WAV bytes are those juce::WavAudioFormat's writer forms from the
// same samples: header and samples, at every depth the engine writes itself,
// in each compiled form of the packing the CPU runs.
#include "engine/offline/WavBytes.h"

#include "engine/dsp/KernelPath.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace quenlar::engine;

namespace {

// What JUCE's WAV writer makes of the stereo frames (left, right) at `bits` and `rate`.
std::string juceWavBytes(const std::vector<float>& left, const std::vector<float>& right, int bits, double rate,
                         int chunk) {
    juce::MemoryBlock block;
    {
        auto owned = std::make_unique<juce::MemoryOutputStream>(block, false);
        std::unique_ptr<juce::AudioFormatWriter> writer(
            juce::WavAudioFormat().createWriterFor(owned.get(), rate, 2, bits, juce::StringPairArray(), 0));
        EXPECT_NE(writer, nullptr);
        if (writer == nullptr)
            return {};
        owned.release();
        const int frames = static_cast<int>(left.size());
        for (int at = 0; at < frames; at += chunk) {
            const int n = std::min(chunk, frames - at);
            const float* channels[2] = {left.data() + at, right.data() + at};
            EXPECT_TRUE(writer->writeFromFloatArrays(channels, 2, n));
        }
    } // the writer completes its header and deletes the stream
    return {static_cast<const char*>(block.getData()), block.getSize()};
}

std::string engineWavBytes(const std::vector<float>& left, const std::vector<float>& right, int bits, double rate,
                           int chunk) {
    const std::size_t frames = left.size();
    std::string bytes(kWavHeaderBytes + frames * wavFrameBytes(bits), '\0');
    auto* out = reinterpret_cast<unsigned char*>(bytes.data());
    wavHeader(out, bits, rate, static_cast<std::int64_t>(frames));
    out += kWavHeaderBytes;
    for (std::size_t at = 0; at < frames; at += static_cast<std::size_t>(chunk)) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(chunk), frames - at));
        packWavFrames(left.data() + at, right.data() + at, n, bits, out + at * wavFrameBytes(bits));
    }
    return bytes;
}

// Samples at the edges of the conversion: full scale and beyond, the
// boundaries of its clamp, the rounding ties of 2^31 - 1 times +-0.5, values
// below one step of 16 and 24 bits, signed zeros, a denormal, infinities and
// a NaN; then a sine with a wide range of values.
std::vector<float> wavEdgeSamples(std::size_t frames, int channel) {
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> edges = {0.0f,
                                      -0.0f,
                                      1.0f,
                                      -1.0f,
                                      1.5f,
                                      -1.5f,
                                      std::nextafter(1.0f, 0.0f),
                                      std::nextafter(-1.0f, 0.0f),
                                      0.5f,
                                      -0.5f,
                                      std::ldexp(1.0f, -16),
                                      -std::ldexp(1.0f, -16),
                                      std::ldexp(1.0f, -24),
                                      std::ldexp(3.0f, -25),
                                      -std::ldexp(3.0f, -25),
                                      std::ldexp(1.0f, -31),
                                      1e-40f,
                                      inf,
                                      -inf,
                                      std::numeric_limits<float>::quiet_NaN()};
    std::vector<float> samples(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const std::size_t k = i + static_cast<std::size_t>(channel) * 7;
        samples[i] = k < edges.size() ? edges[k]
                                      : static_cast<float>(1.2 * std::sin(0.001 * static_cast<double>(i * i) +
                                                                          static_cast<double>(channel)));
    }
    return samples;
}

TEST(WavBytes, MatchJuceWavWriter) {
    struct Case {
        int bits;
        double rate;
        std::size_t frames;
        int chunk; // frames per call, for both writers
    } cases[] = {
        {16, 44100.0, 4097, 4096}, {24, 44100.0, 4097, 4096}, {32, 44100.0, 4097, 4096},
        {24, 48000.0, 1, 1},       {16, 22050.5, 3, 2},       {24, 192000.0, 1001, 333},
        {32, 8000.0, 0, 1},        {24, 96000.0, 20, 7},      {16, 11025.0, 9999, 512},
    };
    std::vector<KernelPath> paths = {KernelPath::Baseline};
    if (cpuSupportsFma())
        paths.push_back(KernelPath::Fma);
    for (const KernelPath path : paths) {
        for (const Case& c : cases) {
            ASSERT_TRUE(chooseKernelPath(path));
            SCOPED_TRACE(::testing::Message() << c.bits << " bits, " << c.rate << " Hz, " << c.frames << " frames, path "
                                              << static_cast<int>(path));
            const std::vector<float> left = wavEdgeSamples(c.frames, 0);
            const std::vector<float> right = wavEdgeSamples(c.frames, 1);
            ASSERT_TRUE(wavFitsRiff(c.bits, static_cast<std::int64_t>(c.frames)));
            const std::string expected = juceWavBytes(left, right, c.bits, c.rate, c.chunk);
            const std::string got = engineWavBytes(left, right, c.bits, c.rate, c.chunk);
            ASSERT_EQ(got.size(), expected.size());
            ASSERT_EQ(got.size(), kWavHeaderBytes + c.frames * 2 * static_cast<std::size_t>(c.bits / 8));
            EXPECT_EQ(got.substr(0, kWavHeaderBytes), expected.substr(0, kWavHeaderBytes)) << "header";
            for (std::size_t i = kWavHeaderBytes; i < got.size(); ++i)
                ASSERT_EQ(got[i], expected[i])
                    << "byte " << i << ", frame " << (i - kWavHeaderBytes) / wavFrameBytes(c.bits);
        }
    }
    chooseBestKernelPath();
}

TEST(WavBytes, RiffLayoutEndsBelowFourGiBOfData) {
    // Data bytes: frames x 2 channels x bits / 8; the RIFF sizes hold less than 2^32.
    struct Case {
        int bits;
        std::int64_t frames;
        bool fits;
    } cases[] = {
        {16, (std::int64_t{1} << 30) - 1, true}, {16, std::int64_t{1} << 30, false},
        {32, (std::int64_t{1} << 29) - 1, true}, {32, std::int64_t{1} << 29, false},
        {24, 715827882, true},                   {24, 715827883, false}, // 2^32 / 6 = 715827882.67
        {24, 0, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(wavFitsRiff(c.bits, c.frames), c.fits) << c.bits << " bits, " << c.frames << " frames";
}

} // namespace
