// Decoding, resampling and refusals of AssetLoader, with WAV fixtures written in the test.

#include "tests/unit/assets/AssetFixtures.h"

#include "engine/assets/AssetLoader.h"
#include "engine/assets/AssetStreamReader.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <system_error>
#include <thread>

namespace quenlar::engine {
namespace {

using namespace testing;

class AssetLoaderTest : public ::testing::Test {
protected:
    std::shared_ptr<const AudioAsset> load(const std::string& path, double rate) {
        code.clear();
        message.clear();
        return AssetLoader::load(path, rate, code, message);
    }

    TempDir files;
    TempDir cache;
    ScopedEnv cacheDir{"QUENLAR_CACHE_DIR", cache.path()};
    ScopedEnv threshold{"QUENLAR_STREAM_THRESHOLD_MB", std::nullopt};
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

TEST_F(AssetLoaderTest, ResampledAudioKeepsItsPlaceInTime) {
    // Output frame n of a 48 kHz file loaded at another rate stands for input
    // position t = n x 48,000 / rate. The interpolating polynomial through the five
    // input frames around t reproduces a straight line, so wherever those five lie
    // inside the file a ramp comes out as the ramp's value at t; an impulse on the
    // first input frame lands whole on the first output frame.
    const int frames = 2000;
    std::vector<float> ramp(frames), impulse(frames, 0.0f);
    for (int n = 0; n < frames; ++n)
        ramp[n] = float(n) / frames;
    impulse[0] = 1.0f;
    const auto path = files.file("ramp48k.wav");
    writeWav(path, 48000, {ramp, impulse}, true);
    for (const double rate : {44100.0, 96000.0, 22050.0}) {
        SCOPED_TRACE(rate);
        const auto asset = load(path, rate);
        ASSERT_NE(asset, nullptr) << message;
        EXPECT_EQ(asset->channel(1)[0], 1.0f);
        for (int n = 0; n < asset->numFrames(); ++n) {
            const double t = n * 48000.0 / rate;
            if (t >= 2.0 && t + 3.0 <= frames)
                ASSERT_NEAR(asset->channel(0)[n], t / frames, 1e-5) << "frame " << n;
        }
    }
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

TEST_F(AssetLoaderTest, HeadersClaimingMoreThanTheFileHoldsAreReadAsFarAsItGoes) {
    // 16-bit stereo: 4 bytes a frame, so `held` bytes hold floor(held / 4) whole frames.
    const struct {
        const char* name;
        double rate;
        std::uint32_t claimed;
        std::size_t held;
        std::int64_t frames;   // whole frames in the file, or in the claim when it is smaller
    } cases[] = {
        {"4 GiB claimed, 1000 frames held", 44100, 0xFFFFFFFCu, 4000, 1000},
        {"a frame cut short at the end", 44100, 0xFFFFFFFCu, 4003, 1000},
        {"a single frame", 44100, 0x40000000u, 4, 1},
        {"the claim ends first", 44100, 400, 4000, 100},
        {"2 GiB claimed at 8 kHz", 8000, 0x80000000u, 4000, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = files.file("claims.wav");
        writeWavClaiming(path, c.rate, c.claimed, c.held);
        const auto asset = load(path, c.rate);
        ASSERT_NE(asset, nullptr) << message;
        ASSERT_EQ(asset->numFrames(), c.frames);
        ASSERT_EQ(asset->numChannels(), 2);
        for (int n = 0; n < c.frames; ++n) {
            ASSERT_EQ(asset->channel(0)[n], float(n) / 32768.0f) << n;
            ASSERT_EQ(asset->channel(1)[n], float(-n) / 32768.0f) << n;
        }
    }
}

TEST_F(AssetLoaderTest, HeadersPromisingAudioThatIsNotThereAreRefused) {
    // No whole frame behind the header: nothing to read, although audio was promised.
    for (const std::size_t held : {std::size_t{0}, std::size_t{3}}) {
        SCOPED_TRACE(held);
        const auto path = files.file("empty-" + std::to_string(held) + ".wav");
        writeWavClaiming(path, 44100, 0xFFFFFFFCu, held);
        EXPECT_EQ(load(path, 44100), nullptr);
        EXPECT_EQ(code, "QNL-FILE-0002");
        EXPECT_EQ(message, "Unsupported or unreadable audio format: " + path);
    }
    // A header that claims nothing holds no audio frames either: no clip could
    // play it, so it is refused like any other file without audio.
    const auto empty = files.file("no-frames.wav");
    writeWavClaiming(empty, 44100, 0, 0);
    EXPECT_EQ(load(empty, 44100), nullptr);
    EXPECT_EQ(code, "QNL-FILE-0002");
    EXPECT_EQ(message, "Unsupported or unreadable audio format: " + empty);
}

// A FLAC file (read through FFmpeg, whose length is only known once decoded).
void writeFlac(const std::string& path, double rate, const std::vector<std::vector<float>>& channels) {
    juce::FlacAudioFormat flac;
    auto stream = std::make_unique<juce::FileOutputStream>(juce::File(path));
    std::unique_ptr<juce::AudioFormatWriter> writer(
        flac.createWriterFor(stream.get(), rate, static_cast<unsigned>(channels.size()), 16, {}, 0));
    ASSERT_NE(writer, nullptr);
    stream.release();   // owned by the writer
    std::vector<const float*> pointers;
    for (const auto& channel : channels)
        pointers.push_back(channel.data());
    ASSERT_TRUE(writer->writeFromFloatArrays(pointers.data(), static_cast<int>(pointers.size()),
                                             static_cast<int>(channels[0].size())));
}

// Resampling as one run of a fresh Lagrange interpolator over the whole channel,
// input past the end read as silence. The interpolator answers two input frames
// late (getBaseLatency()); it is first advanced by them - one output at speed
// 2.0 takes input 0 and leaves the next output at input 0 - so that output n
// stands for input position n x fromRate / toRate.
std::vector<float> resampleWholeChannel(const float* input, int inputFrames, double fromRate, double toRate,
                                        int outFrames) {
    static_assert(juce::LagrangeInterpolator::getBaseLatency() == 2.0f);
    std::vector<float> output(static_cast<std::size_t>(outFrames));
    juce::LagrangeInterpolator interpolator;
    float skipped = 0.0f;
    const int used = interpolator.process(2.0, input, &skipped, 1, inputFrames, 0);
    interpolator.process(fromRate / toRate, input + used, output.data(), outFrames, inputFrames - used, 0);
    return output;
}

TEST_F(AssetLoaderTest, StreamedResamplingIsBitIdenticalToOneRunOverTheWholeChannel) {
    // Several decoding chunks of 65,536 frames and a part of one; a WAV (whose length
    // is known before decoding) and a FLAC (whose length is not).
    const int frames = 3 * 65536 + 1234;
    const std::vector<std::vector<float>> source = {sine(997, 48000, frames, 0.5f), sine(3001, 48000, frames, 0.25f)};
    const auto wav = files.file("source.wav");
    const auto flac = files.file("source.flac");
    writeWav(wav, 48000, source, true);
    writeFlac(flac, 48000, source);

    for (const auto& path : {wav, flac}) {
        const auto decoded = load(path, 48000);   // the file's own samples
        ASSERT_NE(decoded, nullptr) << message;
        ASSERT_EQ(decoded->numFrames(), frames);
        for (const double rate : {44100.0, 96000.0, 22050.0, 8000.0}) {
            SCOPED_TRACE(path + " at " + std::to_string(rate));
            const auto asset = load(path, rate);
            ASSERT_NE(asset, nullptr) << message;
            const auto expectedFrames = static_cast<int>(std::llround(rate * frames / 48000.0));
            ASSERT_EQ(asset->numFrames(), expectedFrames);
            ASSERT_EQ(asset->sampleRate, rate);
            for (int c = 0; c < 2; ++c) {
                const auto expected = resampleWholeChannel(decoded->channel(c), frames, 48000, rate, expectedFrames);
                EXPECT_EQ(std::memcmp(asset->channel(c), expected.data(), expected.size() * sizeof(float)), 0)
                    << "channel " << c;
            }
        }
    }
}

// When the channel workers cannot all be started (std::thread throws, as it does
// when the system has no thread to give), those that did start are released and
// every channel is converted on the loading thread: the same samples, bit for bit.
TEST_F(AssetLoaderTest, ChannelsAreConvertedOnTheLoadingThreadWhenWorkersCannotStart) {
    const int frames = 2 * 65536 + 777;
    const std::vector<std::vector<float>> source = {sine(997, 48000, frames, 0.5f), sine(3001, 48000, frames, 0.25f),
                                                    sine(211, 48000, frames, 0.125f)};
    const auto wav = files.file("three.wav");
    writeWav(wav, 48000, source, true);
    const auto reference = load(wav, 44100);   // every worker started
    ASSERT_NE(reference, nullptr) << message;
    ASSERT_EQ(reference->numChannels(), 3);

    static int allowed = 0;
    static int started = 0;
    const auto starter = AssetStreamReader::threadStarter;
    for (const int workers : {0, 1, 2}) {
        SCOPED_TRACE(std::to_string(workers) + " workers start");
        allowed = workers;
        started = 0;
        AssetStreamReader::threadStarter = [](std::function<void()> work) {
            if (started == allowed)
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            ++started;
            return std::thread(std::move(work));
        };
        const auto asset = load(wav, 44100);
        AssetStreamReader::threadStarter = starter;
        EXPECT_EQ(started, workers);
        ASSERT_NE(asset, nullptr) << message;
        ASSERT_EQ(asset->numFrames(), reference->numFrames());
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(std::memcmp(asset->channel(c), reference->channel(c),
                                  static_cast<std::size_t>(reference->numFrames()) * sizeof(float)), 0)
                << "channel " << c;
    }
}

// A file whose status moved after it was taken (as a write during the decode
// moves it) is read again, and the load names the status it was read at:
// never the samples of one content under the status of another. In memory
// and as a cache file.
TEST_F(AssetLoaderTest, AFileChangedSinceItsStatusIsReadAgain) {
    constexpr int kFrames = 4410;
    int n = 0;
    for (const char* mb : {"1000", "0"}) {
        SCOPED_TRACE(mb);
        ScopedEnv streamAt{"QUENLAR_STREAM_THRESHOLD_MB", std::string(mb)};
        const auto path = files.file("changed-" + std::to_string(n++) + ".wav");
        writeWav(path, 44100, {sine(440, 44100, kFrames, 0.5f)}, false);
        FileIdentity file = *FileIdentity::ofPath(path);
        const FileIdentity was = file;
        usleep(20000);
        writeWav(path, 44100, {sine(1000, 44100, kFrames, 0.1f)}, false);
        const FileIdentity now = *FileIdentity::ofPath(path);
        ASSERT_FALSE(now.sameStatus(was));
        const auto asset = AssetLoader::load(path, file, 44100, code, message);
        ASSERT_NE(asset, nullptr) << message;
        const std::vector<float> expected = sine(1000, 44100, kFrames, 0.1f);
        ASSERT_EQ(asset->numFrames(), kFrames);
        for (int i = 0; i < kFrames; i += 97)
            ASSERT_NEAR(asset->channel(0)[i], expected[static_cast<std::size_t>(i)], 1.0 / 32768) << i;
        EXPECT_TRUE(file.sameStatus(now));
        EXPECT_EQ(file.contentHash, FileIdentity::hashWhileUnchanged(path, now));
    }
}

} // namespace
} // namespace quenlar::engine
