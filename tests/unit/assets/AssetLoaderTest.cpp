// Decoding, resampling and refusals of AssetLoader, with WAV fixtures written in the test.

#include "tests/unit/assets/AssetFixtures.h"

#include "engine/engine_core/AssetLoader.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <numbers>

namespace quenlar::engine {
namespace {

using namespace testing;

class AssetLoaderTest : public ::testing::Test {
protected:
    AssetLoaderTest() { formats.registerBasicFormats(); }

    std::shared_ptr<const AudioAsset> load(const std::string& path, double rate) {
        code.clear();
        message.clear();
        return AssetLoader::load(formats, path, rate, code, message);
    }

    TempDir files;
    TempDir cache;
    ScopedEnv cacheDir{"QUENLAR_CACHE_DIR", cache.path()};
    ScopedEnv threshold{"QUENLAR_STREAM_THRESHOLD_MB", std::nullopt};
    juce::AudioFormatManager formats;
    std::string code;
    std::string message;
};

// Relative RMS of what a least-squares sine fit at `frequency` leaves over samples [from, to).
double sineResidual(const float* x, int from, int to, double frequency, double rate) {
    double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0, xx = 0;
    for (int n = from; n < to; ++n) {
        const double w = 2.0 * std::numbers::pi * frequency * n / rate;
        const double s = std::sin(w), c = std::cos(w);
        ss += s * s; sc += s * c; cc += c * c; xs += x[n] * s; xc += x[n] * c; xx += double(x[n]) * x[n];
    }
    const double det = ss * cc - sc * sc;
    const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
    double err = 0;
    for (int n = from; n < to; ++n) {
        const double w = 2.0 * std::numbers::pi * frequency * n / rate;
        const double e = x[n] - (a * std::sin(w) + b * std::cos(w));
        err += e * e;
    }
    return std::sqrt(err / xx);
}

TEST_F(AssetLoaderTest, Resamples48kTo44k1WithExactLengthAndCleanSines) {
    // 48,480 frames at 48 kHz are 48,480 x 44,100 / 48,000 = 44,541 frames at 44.1 kHz.
    const int frames = 48480;
    const auto path = files.file("sine48k.wav");
    writeWav(path, 48000, {sine(1000, 48000, frames, 0.5f), sine(3000, 48000, frames, 0.25f)}, true);

    const auto asset = load(path, 44100);
    ASSERT_NE(asset, nullptr) << message;
    EXPECT_EQ(asset->numFrames(), 44541);
    EXPECT_EQ(asset->numChannels(), 2);
    EXPECT_EQ(asset->sampleRate, 44100.0);
    EXPECT_EQ(asset->mapBase, nullptr);

    // Away from the edges each channel is its own sine at 44.1 kHz, 60 dB clean.
    EXPECT_LT(sineResidual(asset->channel(0), 100, 44441, 1000, 44100), 1e-3);
    EXPECT_LT(sineResidual(asset->channel(1), 100, 44441, 3000, 44100), 1e-3);
}

TEST_F(AssetLoaderTest, SessionRateFilesKeepTheirSamples) {
    const auto samples = sine(440, 44100, 1000, 0.75f);
    for (const bool float32 : {true, false}) {
        SCOPED_TRACE(float32 ? "float" : "16-bit");
        const auto path = files.file(float32 ? "f.wav" : "i.wav");
        writeWav(path, 44100, {samples}, float32);
        const auto asset = load(path, 44100);
        ASSERT_NE(asset, nullptr) << message;
        ASSERT_EQ(asset->numFrames(), 1000);
        EXPECT_EQ(asset->sampleRate, 44100.0);
        for (int n = 0; n < 1000; ++n) {
            // 16-bit samples are written as round(x * 32767) and read back over 32768.
            const float expected = float32 ? samples[n] : float(std::lround(samples[n] * 32767.0f)) / 32768.0f;
            ASSERT_EQ(asset->channel(0)[n], expected) << "frame " << n;
        }
    }
}

TEST_F(AssetLoaderTest, MissingAndUndecodableFilesAreRefused) {
    writeBytes(files.file("notes.txt"), {'h', 'e', 'l', 'l', 'o', '\n'});
    const struct {
        std::string path;
        const char* code;
        const char* prefix;
    } cases[] = {
        {files.file("absent.wav"), "QNL-FILE-0001", "Audio file not found: "},
        {files.path(), "QNL-FILE-0001", "Audio file not found: "},
        {files.file("notes.txt"), "QNL-FILE-0002", "Unsupported or unreadable audio format: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(load(c.path, 44100), nullptr);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(message, c.prefix + c.path);
    }
}

TEST_F(AssetLoaderTest, FrameCountsBeyondIntAreRefusedBeforeAnyAllocation) {
    // 8-bit mono headers: 4,294,967,294 frames in the file; and 2,147,483,632 frames
    // at 8 kHz, which become about 11.8e9 frames at 44.1 kHz.
    const auto longFile = files.file("long.wav");
    const auto upsampled = files.file("upsampled.wav");
    writeWavHeaderOnly(longFile, 44100, 0xFFFFFFFEu);
    writeWavHeaderOnly(upsampled, 8000, 0x7FFFFFF0u);
    for (const auto& path : {longFile, upsampled}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(load(path, 44100), nullptr);
        EXPECT_EQ(code, "QNL-FILE-0002");
        EXPECT_EQ(message, "Unsupported or unreadable audio format: " + path);
    }
}

} // namespace
} // namespace quenlar::engine
