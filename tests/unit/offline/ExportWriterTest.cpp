// The export writer on small graphs made in the test: verification and its
// failures, the atomic replace that leaves the old target in place, writer
// refusals, empty renders, the clipped-sample count, the bytes of WAV files
// and the ordered commits of stem files.
#include "tests/unit/support/WholeFiles.h"
#include "engine/offline/ExportWriter.h"
#include "engine/offline/FloatWavWriter.h"
#include "engine/offline/OfflineMixer.h"
#include "engine/offline/OfflineMessages.h"
#include "engine/offline/RenderProgress.h"
#include "engine/offline/StemCommits.h"
#include "tests/unit/render/MixFixtures.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>

using namespace quenlar::engine;
using quenlar::test::readFile;
using quenlar::test::writeFile;
using namespace quenlar::engine::testing;
namespace fs = std::filesystem;

namespace {

constexpr double kRate = 44100.0;

class ExportWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("qnl-export-writer-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // One stereo track playing a constant `level` for `frames` frames from sample 0.
    static std::shared_ptr<const GraphSnapshot> dcGraph(float level, std::int64_t frames) {
        RenderTrack track = trackOf("t");
        track.clips.push_back(clipOf(dcAsset(2, frames, level), 0, frames));
        return graphOf({track});
    }

    nlohmann::json write(const ExportRequest& request, std::shared_ptr<const GraphSnapshot> graph = nullptr) {
        code.clear();
        message.clear();
        return writer.write(graph ? graph : dcGraph(0.5f, 2000), kRate, request, code, message);
    }

    ExportRequest request(const std::string& name, const std::string& format = "wav", int bits = 16) const {
        ExportRequest r;
        r.outPath = (dir / name).string();
        r.format = format;
        r.bitDepth = bits;
        r.sampleRate = kRate;
        r.lengthSamples = 2000;
        r.dither = false;
        return r;
    }

    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir;
    RenderProgress progress;
    ExportWriter writer{progress, nullptr};
    std::string code, message;
};

} // namespace

TEST_F(ExportWriterTest, FailedVerificationKeepsTheOldTarget) {
    const ExportRequest r = request("mix.wav");
    writeFile(r.outPath, "the previous mix");
    // A short write: the temporary file loses its last frame before it is read back.
    std::string seenTemp;
    writer.beforeVerify = [&](const std::string& temp) {
        seenTemp = temp;
        fs::resize_file(temp, fs::file_size(temp) - 4);
    };
    EXPECT_TRUE(write(r).is_null());
    EXPECT_EQ(code, "QNL-FILE-0003");
    EXPECT_EQ(message, "Export verification failed; file discarded.");
    EXPECT_EQ(readFile(r.outPath), "the previous mix");
    EXPECT_EQ(files(), std::vector<std::string>{"mix.wav"});
    // The temporary file was a sibling of the target.
    EXPECT_EQ(fs::path(seenTemp).parent_path(), dir);
    EXPECT_EQ(fs::path(seenTemp).filename().string().rfind("mix.wav.tmp-", 0), 0u);

    // Untouched, the same export replaces the old file.
    writer.beforeVerify = nullptr;
    const nlohmann::json reply = write(r);
    ASSERT_FALSE(reply.is_null()) << message;
    EXPECT_EQ(reply["samplesWritten"], 2000);
    EXPECT_NE(readFile(r.outPath), "the previous mix");
    EXPECT_EQ(files(), std::vector<std::string>{"mix.wav"});
}

TEST_F(ExportWriterTest, RefusalsLeaveNoFile) {
    struct Case {
        ExportRequest request;
        std::string message;
    } cases[] = {
        {request("a.aiff", "aiff", 32), "Cannot create export writer."},
        {request("b.wav", "wav", 12), "Cannot create export writer."},
    };
    // A parent that is a file cannot hold the temporary file.
    writeFile(dir / "plain", "x");
    ExportRequest blocked = request("plain/c.wav");
    for (const Case& c : cases) {
        EXPECT_TRUE(write(c.request).is_null());
        EXPECT_EQ(code, "QNL-FILE-0003");
        EXPECT_EQ(message, c.message);
    }
    EXPECT_TRUE(write(blocked).is_null());
    EXPECT_EQ(message, "Cannot open export file: " + blocked.outPath);
    EXPECT_EQ(files(), std::vector<std::string>{"plain"});

    // A directory is no file to replace: refused before anything is rendered.
    fs::create_directories(dir / "taken.wav" / "inside");
    EXPECT_TRUE(write(request("taken.wav")).is_null());
    EXPECT_EQ(message, "Cannot open export file: " + request("taken.wav").outPath);
    EXPECT_TRUE(fs::is_directory(dir / "taken.wav" / "inside"));
    EXPECT_EQ(files(), (std::vector<std::string>{"plain", "taken.wav"}));
}

TEST_F(ExportWriterTest, RangeThatRoundsToNoFrames) {
    // One session sample at 44.1 kHz is 0.18 frames at 8 kHz: rounded to none.
    ExportRequest r = request("empty.wav");
    r.lengthSamples = 1;
    r.sampleRate = 8000.0;
    const nlohmann::json reply = write(r);
    ASSERT_FALSE(reply.is_null()) << message;
    EXPECT_EQ(reply["samplesWritten"], 0);
    EXPECT_EQ(reply["peak"], 0.0);
    EXPECT_EQ(reply["durationSeconds"], 0.0);
    EXPECT_TRUE(verifyExportFile(r.outPath, "wav", 0, 8000.0));
}

TEST_F(ExportWriterTest, ClippedSamplesCountValuesAboveOne) {
    const float justAbove = std::nextafter(1.0f, 2.0f);
    struct Case {
        float level;
        std::int64_t clipped;
    } cases[] = {{1.0f, 0}, {justAbove, 2 * 2000}, {-justAbove, 2 * 2000}, {0.5f, 0}};
    for (const Case& c : cases) {
        const nlohmann::json reply = write(request("clip.wav", "wav", 32), dcGraph(c.level, 2000));
        ASSERT_FALSE(reply.is_null()) << message;
        EXPECT_EQ(reply["clippedSamples"], c.clipped) << c.level;
        EXPECT_EQ(reply["peak"].get<float>(), std::abs(c.level));
    }
}

TEST_F(ExportWriterTest, VerificationOfFinishedFiles) {
    const ExportRequest r = request("good.wav");
    ASSERT_FALSE(write(r).is_null()) << message;
    const std::string good = readFile(r.outPath);
    const auto variant = [&](const std::string& name, const std::string& bytes) {
        writeFile(dir / name, bytes);
        return (dir / name).string();
    };
    std::string noMagic = good;
    noMagic.replace(0, 4, "JUNK");
    ExportRequest aiff = request("good.aiff", "aiff", 24);
    ASSERT_FALSE(write(aiff).is_null()) << message;

    struct Case {
        const char* label;
        std::string path, format;
        std::int64_t frames;
        double rate;
        bool passes;
    } cases[] = {
        {"as written", r.outPath, "wav", 2000, kRate, true},
        {"rate within 1 Hz", r.outPath, "wav", 2000, kRate + 0.9, true},
        {"aiff as written", aiff.outPath, "aiff", 2000, kRate, true},
        {"one frame more expected", r.outPath, "wav", 2001, kRate, false},
        {"rate off by more than 1 Hz", r.outPath, "wav", 2000, kRate + 1.5, false},
        {"read with the other format", r.outPath, "aiff", 2000, kRate, false},
        {"last frame cut off", variant("short.wav", good.substr(0, good.size() - 4)), "wav", 2000, kRate, false},
        {"no RIFF header", variant("junk.wav", noMagic), "wav", 2000, kRate, false},
        {"missing file", (dir / "none.wav").string(), "wav", 2000, kRate, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(verifyExportFile(c.path, c.format, c.frames, c.rate), c.passes) << c.label;
}

TEST_F(ExportWriterTest, EveryBlockReportTheLastIncludedIsThrottled) {
    // Four blocks of the writer (4096 frames each, the last one short). The
    // clock is the test's: frozen, only the opening report goes out; moving
    // 250 ms per reading, every block is reported, the last one too.
    constexpr std::int64_t kBlock = 4096;
    constexpr std::int64_t kFrames = 3 * kBlock + 100;
    struct Case {
        std::int64_t stepNs;
        std::vector<std::int64_t> rendering;
    } cases[] = {
        {0, {0}},
        {250'000'000, {0, kBlock, 2 * kBlock, 3 * kBlock, kFrames}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stepNs);
        std::int64_t now = 1'000'000'000'000;
        progress.setClock([&] { return now += c.stepNs; });
        std::vector<nlohmann::json> seen;
        progress.setSink([&](const nlohmann::json& payload) { seen.push_back(payload); });
        ExportRequest r = request("throttled.wav");
        r.lengthSamples = kFrames;
        ASSERT_FALSE(write(r, dcGraph(0.5f, kFrames)).is_null()) << message;
        std::vector<std::int64_t> rendering;
        for (const nlohmann::json& event : seen)
            if (event["phase"] == "rendering") {
                EXPECT_EQ(event["framesTotal"], kFrames);
                rendering.push_back(event["framesDone"].get<std::int64_t>());
            }
        EXPECT_EQ(rendering, c.rendering);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), (nlohmann::json{{"phase", "verifying"}, {"framesDone", kFrames},
                                               {"framesTotal", kFrames}}));
    }
}

TEST_F(ExportWriterTest, FloatWavRenderThrottlesItsLastBlockAndReplacesTheTarget) {
    constexpr int kBlock = 512;
    constexpr std::int64_t kFrames = 2 * kBlock + 10;
    writeFile(dir / "render.wav", "previous");
    struct Case {
        std::int64_t stepNs;
        std::vector<std::int64_t> rendering;
    } cases[] = {
        {0, {0}},
        {250'000'000, {0, kBlock, 2 * kBlock, kFrames}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stepNs);
        std::int64_t now = 1'000'000'000'000;
        progress.setClock([&] { return now += c.stepNs; });
        std::vector<std::int64_t> rendering;
        progress.setSink([&](const nlohmann::json& payload) {
            rendering.push_back(payload["framesDone"].get<std::int64_t>());
        });
        FloatWavWriter file;
        ASSERT_EQ(file.open((dir / "render.wav").string(), kRate), FloatWavWriter::Opened::ok);
        OfflineMixer mixer(dcGraph(0.5f, kFrames), kBlock, nullptr);
        ASSERT_TRUE(file.render(mixer, 0, kFrames, &progress));
        EXPECT_EQ(readFile(dir / "render.wav"), "previous"); // replaced only when finished
        ASSERT_TRUE(file.finish());
        EXPECT_EQ(rendering, c.rendering);
        EXPECT_TRUE(verifyExportFile((dir / "render.wav").string(), "wav", kFrames, kRate));
        EXPECT_EQ(files(), std::vector<std::string>{"render.wav"});
        writeFile(dir / "render.wav", "previous");
    }
}

TEST_F(ExportWriterTest, WavFilesHoldJuceWavWriterBytesOfTheDitheredMix) {
    // Odd lengths across the writer's 4096-frame blocks and the noise
    // generator's 624-value refills. The expected file: the graph's mix (an
    // OfflineMixer over a second graph made the same way), plus, with dither
    // below 32 bits, 2^(1 - bits) x (u1 - u2) per sample with u drawn in turn
    // (left u1, u2, right u1, u2 per frame) from std::mt19937(kExportDitherSeed)
    // by uniform_real_distribution<float>(0, 1); written by JUCE's WAV writer.
    const auto wave = [](int c, std::int64_t f) {
        return static_cast<float>(0.8 * std::sin(0.01 * static_cast<double>(f) * (c + 1)) +
                                  (f % 97 == 0 ? 0.3 : 0.0));
    };
    const auto graph = [&](std::int64_t frames) {
        RenderTrack track = trackOf("t");
        track.clips.push_back(clipOf(makeAsset(2, frames, wave), 0, frames));
        return graphOf({track});
    };
    struct Case {
        int bits;
        bool dither;
        std::int64_t frames;
    } cases[] = {
        {16, true, 2 * 4096 + 1001}, {16, false, 4097}, {24, true, 2 * 4096 + 1001},
        {24, false, 3},              {32, false, 4095}, {32, true, 777}, // no dither at 32 bits
        {24, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.bits << " bits, dither " << c.dither << ", " << c.frames << " frames");
        ExportRequest r = request("bytes.wav", "wav", c.bits);
        r.lengthSamples = c.frames;
        r.dither = c.dither;
        ASSERT_FALSE(write(r, graph(c.frames)).is_null()) << message;

        std::vector<float> left(static_cast<std::size_t>(c.frames)), right(left.size());
        OfflineMixer mixer(graph(c.frames), 4096, nullptr);
        mixer.startRange(0, c.frames);
        for (std::size_t at = 0; at < left.size();)
            at += static_cast<std::size_t>(mixer.next(left.data() + at, right.data() + at));
        if (c.dither && c.bits < 32) {
            std::mt19937 generator(kExportDitherSeed);
            std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
            const float amplitude = std::ldexp(1.0f, 1 - c.bits);
            for (std::size_t i = 0; i < left.size(); ++i) {
                const float u[4] = {uniform(generator), uniform(generator), uniform(generator), uniform(generator)};
                left[i] += amplitude * (u[0] - u[1]);
                right[i] += amplitude * (u[2] - u[3]);
            }
        }
        juce::MemoryBlock expected;
        {
            auto stream = std::make_unique<juce::MemoryOutputStream>(expected, false);
            std::unique_ptr<juce::AudioFormatWriter> juceWriter(
                juce::WavAudioFormat().createWriterFor(stream.get(), kRate, 2, c.bits, juce::StringPairArray(), 0));
            ASSERT_NE(juceWriter, nullptr);
            stream.release();
            const float* channels[2] = {left.data(), right.data()};
            ASSERT_TRUE(juceWriter->writeFromFloatArrays(channels, 2, static_cast<int>(c.frames)));
        }
        EXPECT_TRUE(readFile(r.outPath) ==
                    std::string(static_cast<const char*>(expected.getData()), expected.getSize()));
    }
}

TEST_F(ExportWriterTest, StemCommitsReplaceEveryTargetOrNone) {
    // Three rendered files, one waiting at most. In the failing cases the
    // second target has become a folder with a file in it before the renames,
    // which its rename cannot replace: the first rename is then undone. Some
    // cases start with files of their own at the first and third targets,
    // which a failure must leave byte for byte and a success replaces. Without
    // a preparing thread, add() prepares each file.
    struct Case {
        bool blockSecond;
        bool noThread;
        bool oldFiles;
    } cases[] = {
        {false, false, false}, {true, false, false}, {false, true, false}, {true, true, false},
        {false, false, true},  {true, false, true},  {true, true, true},
    };
    const std::vector<std::string> names = {"a", "b", "c"};
    const StemCommits::ThreadStarter starter = StemCommits::threadStarter;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "blockSecond " << c.blockSecond << ", noThread " << c.noThread
                                          << ", oldFiles " << c.oldFiles);
        fs::remove_all(dir);
        fs::create_directories(dir);
        if (c.oldFiles) {
            writeFile(dir / "a.wav", "the old a");
            writeFile(dir / "c.wav", "the old c");
        }
        StemCommits::threadStarter = c.noThread ? +[](std::function<void()>) -> std::thread {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        } : starter;
        StemCommits commits(1);
        for (const std::string& name : names) {
            std::unique_ptr<RenderedExport> rendered = writer.render(dcGraph(0.5f, 2000), kRate,
                                                                     request(name + ".wav"), code, message);
            ASSERT_NE(rendered, nullptr) << message;
            ASSERT_TRUE(writer.verify(*rendered, code, message)) << message;
            ASSERT_TRUE(commits.add(std::move(rendered), {{"trackId", name}}));
        }
        // Nothing is renamed before finish().
        EXPECT_EQ(fs::exists(dir / "a.wav"), c.oldFiles);
        EXPECT_FALSE(fs::exists(dir / "b.wav"));
        if (c.blockSecond)
            fs::create_directories(dir / "b.wav" / "inside");
        nlohmann::json replies = nlohmann::json::array();
        code.clear();
        message.clear();
        EXPECT_EQ(commits.finish(replies, code, message), !c.blockSecond);
        if (c.blockSecond) {
            EXPECT_EQ(code, "QNL-FILE-0003");
            EXPECT_EQ(message, offline_msg::kAtomicReplaceFailed);
            EXPECT_TRUE(replies.empty());
            EXPECT_TRUE(fs::is_directory(dir / "b.wav" / "inside"));
            // Only what was there before the export, and no temporary or kept file.
            const std::vector<std::string> before =
                c.oldFiles ? std::vector<std::string>{"a.wav", "b.wav", "c.wav"} : std::vector<std::string>{"b.wav"};
            EXPECT_EQ(files(), before);
            if (c.oldFiles) {
                EXPECT_EQ(readFile(dir / "a.wav"), "the old a");
                EXPECT_EQ(readFile(dir / "c.wav"), "the old c");
            }
            continue;
        }
        ASSERT_EQ(replies.size(), names.size());
        for (std::size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(replies[i]["trackId"], names[i]);
            EXPECT_EQ(replies[i]["outPath"], (dir / (names[i] + ".wav")).string());
            EXPECT_EQ(replies[i]["verified"], true);
            EXPECT_TRUE(verifyExportFile((dir / (names[i] + ".wav")).string(), "wav", 2000, kRate));
        }
        EXPECT_EQ(files(), (std::vector<std::string>{"a.wav", "b.wav", "c.wav"})); // nothing kept
    }
    StemCommits::threadStarter = starter;
}

TEST_F(ExportWriterTest, AbandonedStemCommitsTouchNoTarget) {
    // A stem that fails to render abandons the ones before it: their temporary
    // files go and the targets stay as they were, old file or none.
    for (const bool oldFile : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "oldFile " << oldFile);
        fs::remove_all(dir);
        fs::create_directories(dir);
        if (oldFile)
            writeFile(dir / "a.wav", "the old a");
        {
            StemCommits commits(1);
            for (const std::string name : {"a", "b"}) {
                std::unique_ptr<RenderedExport> rendered = writer.render(dcGraph(0.5f, 2000), kRate,
                                                                         request(name + ".wav"), code, message);
                ASSERT_NE(rendered, nullptr) << message;
                ASSERT_TRUE(writer.verify(*rendered, code, message)) << message;
                ASSERT_TRUE(commits.add(std::move(rendered), {{"trackId", name}}));
            }
            code.clear();
            EXPECT_TRUE(commits.abandon(code, message));
            EXPECT_TRUE(code.empty());
        }
        const std::vector<std::string> before = oldFile ? std::vector<std::string>{"a.wav"} : std::vector<std::string>{};
        EXPECT_EQ(files(), before);
        if (oldFile)
            EXPECT_EQ(readFile(dir / "a.wav"), "the old a");
    }
}
