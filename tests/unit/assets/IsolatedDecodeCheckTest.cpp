// The child-process check before libvorbisfile or FFmpeg touch a file, with
// checker servers made here: a server on the real server loop whose checks
// end as each file's first bytes say (FakeAudioCheck.cpp), shell scripts that
// answer for the server without checking, and the real quenlar-audio-check.
// The verdict follows how the file's child ended, a verdict is kept for the
// unchanged file and made again once it is written to (even with its
// modification time set back), a check that did not end (a child asleep,
// spinning or stopped; a server stopped) keeps none while a long check that
// moves on passes, the server survives a child that dies or hangs and is
// started again once killed, a checker that cannot start keeps no verdict,
// callers of several threads each get their file's verdict, and JUCE's WAV
// files never wait for a check. Runs in a program of its own: the check, once
// on, stays on for the process.

#include "engine/assets/AssetCacheFile.h"
#include "engine/assets/AssetLoader.h"
#include "engine/assets/AssetStreamReader.h"
#include "engine/assets/AudioFileDecoder.h"
#include "engine/assets/DecodeCheckServer.h"
#include "engine/assets/IsolatedDecodeCheck.h"
#include "engine/platform/MappedFileGuard.h"
#include "tests/unit/assets/AssetFixtures.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace quenlar::engine {
namespace {

using testing::TempDir;

// Longer than a "SLOW" check, which moves on all the while; checks that
// stop moving are given up long before.
constexpr int kTestTimeLimitMs = 10000;

std::string writeScript(const TempDir& dir, const std::string& name, const std::string& body) {
    const std::string path = dir.file(name);
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0700);
    return path;
}

// A server script that reads each request (its descriptor is dropped) and
// gives `answer` without checking anything.
std::string answeringServer(const TempDir& dir, const std::string& name, const std::string& answer) {
    return writeScript(dir, name,
                       "while [ -n \"$(head -c " + std::to_string(DecodeCheckRequest::kRequestBytes) +
                           " | od -An -c)\" ]; do printf '" + answer + "'; done");
}

void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Writes the same bytes over the file in place and sets its modification
// time back to what it was, as `cp -p` or `rsync --inplace -t` leave it.
void rewriteInPlaceKeepingTime(const std::string& path) {
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// A stereo 16-bit FLAC (a file FFmpeg reads, JUCE's reader not being used).
void writeFlac(const std::string& path, const std::vector<float>& left, const std::vector<float>& right) {
    juce::FlacAudioFormat format;
    auto stream = std::make_unique<juce::FileOutputStream>(juce::File(path));
    std::unique_ptr<juce::AudioFormatWriter> writer(format.createWriterFor(stream.get(), 44100.0, 2, 16, {}, 0));
    ASSERT_NE(writer, nullptr);
    stream.release();
    const float* channels[] = {left.data(), right.data()};
    ASSERT_TRUE(writer->writeFromFloatArrays(channels, 2, static_cast<int>(left.size())));
}

// The file decoded in this process at `rate` (its check passes first), as the
// loader would decode it without a child.
std::vector<std::vector<float>> decodedHere(const std::string& path, double rate) {
    AudioFileDecoder::OpenError error = AudioFileDecoder::OpenError::none;
    const auto decoder = AudioFileDecoder::open(path, error);
    EXPECT_NE(decoder, nullptr);
    if (decoder == nullptr)
        return {};
    AudioAsset asset;
    EXPECT_TRUE(AssetStreamReader::read(*decoder, rate, asset));
    std::vector<std::vector<float>> channels;
    for (int c = 0; c < asset.numChannels(); ++c)
        channels.emplace_back(asset.channel(c), asset.channel(c) + asset.numFrames());
    return channels;
}

std::vector<std::vector<float>> samplesOf(const AudioAsset& asset) {
    std::vector<std::vector<float>> channels;
    for (int c = 0; c < asset.numChannels(); ++c)
        channels.emplace_back(asset.channel(c), asset.channel(c) + asset.numFrames());
    return channels;
}

struct Verdict {
    bool passed;
    std::int64_t checks;   // checks this verdict took
};

Verdict check(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const std::int64_t before = IsolatedDecodeCheck::checksRun();
    const bool passed = IsolatedDecodeCheck::passes(fd);
    ::close(fd);
    return {passed, IsolatedDecodeCheck::checksRun() - before};
}

// The "Threads:" count of a process, -1 when unreadable.
int threadsOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0)
            return std::stoi(line.substr(8));
    return -1;
}

TEST(IsolatedDecodeCheckTest, VerdictsFollowTheChildAndAreKeptForTheUnchangedFile) {
    TempDir dir;
    IsolatedDecodeCheck::enable(QUENLAR_FAKE_AUDIO_CHECKER, kTestTimeLimitMs);
    struct Case {
        const char* name;
        std::string content;  // the file checked: its first bytes say how the check ends
        bool passes;
        bool kept;            // whether the verdict is kept for the unchanged file
    };
    const Case cases[] = {
        {"runs to its end", "OggS....", true, true},
        {"reads its input: another file", "RIFF....", false, true},
        {"dies of SIGFPE", "FPE!....", false, true},
        {"dies of SIGSEGV", "SEGV....", false, true},
        {"ends normally before its end", "EXIT....", false, true},
        {"ends with an error status", "STAT....", false, true},
        {"moves on for longer than a silence", "SLOW....", true, true},
        {"sleeps: silent", "HANG....", false, false},
        {"spins without progress: silent", "SPIN....", false, false},
        {"stops itself", "STOP....", false, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.file("file-" + std::to_string(n++));
        writeBytes(file, c.content);

        const Verdict first = check(file);
        EXPECT_EQ(first.passed, c.passes);
        EXPECT_EQ(first.checks, 1);
        // Kept: the unchanged file is not checked again, whatever the verdict;
        // a check that did not end is made again on the next use.
        const Verdict again = check(file);
        EXPECT_EQ(again.passed, c.passes);
        EXPECT_EQ(again.checks, c.kept ? 0 : 1);
        // Written in place, same size, modification time set back: checked again.
        rewriteInPlaceKeepingTime(file);
        const Verdict rewritten = check(file);
        EXPECT_EQ(rewritten.passed, c.passes);
        EXPECT_EQ(rewritten.checks, 1);
        // Changed (another size): checked again.
        writeBytes(file, c.content + "x");
        const Verdict changed = check(file);
        EXPECT_EQ(changed.passed, c.passes);
        EXPECT_EQ(changed.checks, 1);
    }
}

// One server serves file after file, whatever the files' children did; a
// server killed between checks is started again on the next one.
TEST(IsolatedDecodeCheckTest, ServerOutlivesDyingChecksAndIsRestartedOnceKilled) {
    TempDir dir;
    IsolatedDecodeCheck::enable(QUENLAR_FAKE_AUDIO_CHECKER, kTestTimeLimitMs);
    struct Step {
        const char* content;
        bool passes;
        bool killServerFirst;
    };
    const Step steps[] = {
        {"OggS", true, false},  {"FPE!", false, false}, {"OggS", true, false}, {"SEGV", false, false},
        {"HANG", false, false}, {"OggS", true, false},  {"OggS", true, true},  {"FPE!", false, true},
        {"OggS", true, false},
    };
    check([&] {   // a server running before the steps
        const std::string warm = dir.file("warm");
        writeBytes(warm, "OggS");
        return warm;
    }());
    pid_t server = IsolatedDecodeCheck::serverPid();
    ASSERT_GT(server, 1);
    int n = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(std::to_string(n) + ": " + step.content);
        const std::int64_t startsBefore = IsolatedDecodeCheck::serverStarts();
        if (step.killServerFirst) {
            // Never kill(-1) or a process group: only the one server.
            ASSERT_GT(server, 1);
            ASSERT_EQ(::kill(server, SIGKILL), 0);
        }
        const std::string file = dir.file("step-" + std::to_string(n++));
        writeBytes(file, step.content);
        const Verdict verdict = check(file);
        EXPECT_EQ(verdict.passed, step.passes);
        EXPECT_EQ(verdict.checks, 1);
        EXPECT_EQ(IsolatedDecodeCheck::serverStarts() - startsBefore, step.killServerFirst ? 1 : 0);
        const pid_t now = IsolatedDecodeCheck::serverPid();
        ASSERT_GT(now, 1);
        if (step.killServerFirst)
            EXPECT_NE(now, server);
        else
            EXPECT_EQ(now, server);
        server = now;
    }
}

// A server held stopped is given up and ended: its request is refused without
// a verdict, and the next check starts a new server, which passes the file.
TEST(IsolatedDecodeCheckTest, StoppedServerIsGivenUpAndReplaced) {
    TempDir dir;
    IsolatedDecodeCheck::enable(QUENLAR_FAKE_AUDIO_CHECKER, kTestTimeLimitMs);
    const std::string warm = dir.file("warm");
    writeBytes(warm, "OggS");
    ASSERT_TRUE(check(warm).passed);
    const pid_t server = IsolatedDecodeCheck::serverPid();
    ASSERT_GT(server, 1);
    // Only the one server this test started, by its pid.
    ASSERT_EQ(::kill(server, SIGSTOP), 0);
    const std::string file = dir.file("sound");
    writeBytes(file, "OggS....");
    const std::int64_t startsBefore = IsolatedDecodeCheck::serverStarts();
    const Verdict whileStopped = check(file);
    EXPECT_FALSE(whileStopped.passed);
    EXPECT_EQ(IsolatedDecodeCheck::serverStarts(), startsBefore);
    // Ended and reaped by the check that gave it up.
    EXPECT_EQ(IsolatedDecodeCheck::serverPid(), -1);
    EXPECT_NE(::kill(server, 0), 0);
    const Verdict next = check(file);
    EXPECT_TRUE(next.passed);
    EXPECT_EQ(next.checks, 1);
    EXPECT_EQ(IsolatedDecodeCheck::serverStarts(), startsBefore + 1);
}

// Several threads asking at once each get the verdict of their own file.
TEST(IsolatedDecodeCheckTest, ConcurrentCallersGetTheirOwnFilesVerdicts) {
    TempDir dir;
    IsolatedDecodeCheck::enable(QUENLAR_FAKE_AUDIO_CHECKER, kTestTimeLimitMs);
    constexpr int kThreads = 4;
    constexpr int kFilesEach = 6;
    const char* contents[] = {"OggS", "FPE!", "STAT"};
    std::vector<std::string> files;
    std::vector<bool> expected;
    for (int i = 0; i < kThreads * kFilesEach; ++i) {
        files.push_back(dir.file("parallel-" + std::to_string(i)));
        writeBytes(files.back(), contents[i % 3]);
        expected.push_back(i % 3 == 0);
    }
    std::vector<int> got(files.size(), -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int k = 0; k < kFilesEach; ++k) {
                const std::size_t i = static_cast<std::size_t>(t * kFilesEach + k);
                const int fd = ::open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
                got[i] = fd < 0 ? -1 : IsolatedDecodeCheck::passes(fd) ? 1 : 0;
                ::close(fd);
            }
        });
    for (auto& thread : threads)
        thread.join();
    for (std::size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(got[i], expected[i] ? 1 : 0) << files[i];
}

TEST(IsolatedDecodeCheckTest, ServersThatDoNotCheckAreNotTrusted) {
    TempDir dir;
    const std::string file = dir.file("sound.ogg");
    writeBytes(file, "OggS....");
    struct Case {
        const char* name;
        std::string checker;
        std::int64_t checksPerCall;
        bool verdictKept;
    };
    const Case cases[] = {
        {"no checker found", "", 0, false},
        {"checker cannot start", dir.file("not-there"), 1, false},
        {"server ends at once", writeScript(dir, "ends", "exit 0"), 1, false},
        {"server answers something else", answeringServer(dir, "other", "checked twice\\n"), 1, true},
        {"server says no", answeringServer(dir, "no", "refused signal 8\\n"), 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IsolatedDecodeCheck::enable(c.checker, kTestTimeLimitMs);
        // Another file each case: no verdict of an earlier case counts.
        writeBytes(file, std::string("OggS....") + c.name);
        for (int call = 0; call < 2; ++call) {
            const Verdict verdict = check(file);
            EXPECT_FALSE(verdict.passed);
            // Without a verdict kept, tried again each time.
            EXPECT_EQ(verdict.checks, call == 1 && c.verdictKept ? 0 : c.checksPerCall);
        }
    }
}

// The real checker serves from a process with one thread (every fork is
// sound), and passes a file it decodes to its end.
TEST(IsolatedDecodeCheckTest, RealCheckerServesFromOneThread) {
    TempDir dir;
    IsolatedDecodeCheck::enable(QUENLAR_AUDIO_CHECKER, kTestTimeLimitMs * 10);
    const auto samples = testing::sine(440.0, 44100.0, 4410, 0.5f);
    const std::string flac = dir.file("sound.flac");
    {
        juce::FlacAudioFormat format;
        auto stream = std::make_unique<juce::FileOutputStream>(juce::File(flac));
        std::unique_ptr<juce::AudioFormatWriter> writer(format.createWriterFor(stream.get(), 44100.0, 1, 16, {}, 0));
        ASSERT_NE(writer, nullptr);
        stream.release();
        const float* channels[] = {samples.data()};
        ASSERT_TRUE(writer->writeFromFloatArrays(channels, 1, static_cast<int>(samples.size())));
    }
    const std::int64_t startsBefore = IsolatedDecodeCheck::serverStarts();
    EXPECT_TRUE(check(flac).passed);
    EXPECT_EQ(IsolatedDecodeCheck::serverStarts() - startsBefore, 1);
    const pid_t server = IsolatedDecodeCheck::serverPid();
    ASSERT_GT(server, 0);
    EXPECT_EQ(threadsOf(server), 1);
}

// A FLAC file (FFmpeg's) is decoded only after its check passed; a WAV
// (JUCE's) opens without one.
TEST(IsolatedDecodeCheckTest, OnlyFilesJuceDoesNotReadWaitForTheCheck) {
    TempDir dir;
    const auto samples = testing::sine(440.0, 44100.0, 4410, 0.5f);
    const std::string wav = dir.file("sound.wav");
    testing::writeWav(wav, 44100.0, {samples, samples}, false);
    const std::string flac = dir.file("sound.flac");
    {
        juce::FlacAudioFormat format;
        auto stream = std::make_unique<juce::FileOutputStream>(juce::File(flac));
        std::unique_ptr<juce::AudioFormatWriter> writer(format.createWriterFor(stream.get(), 44100.0, 2, 16, {}, 0));
        ASSERT_NE(writer, nullptr);
        stream.release();
        const float* channels[] = {samples.data(), samples.data()};
        ASSERT_TRUE(writer->writeFromFloatArrays(channels, 2, static_cast<int>(samples.size())));
    }
    struct Case {
        const char* name;
        std::string script;
        bool flacOpens;
    };
    const Case cases[] = {
        {"checker passes", "checked\\n", true},
        {"checker refuses", "refused signal 8\\n", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IsolatedDecodeCheck::enable(answeringServer(dir, "checker-" + std::to_string(n++), c.script),
                                    kTestTimeLimitMs);
        // A fresh copy: a verdict of an earlier case does not count.
        const std::string copy = dir.file("copy-" + std::to_string(n) + ".flac");
        juce::File(flac).copyFileTo(juce::File(copy));

        AudioFileDecoder::OpenError error = AudioFileDecoder::OpenError::none;
        std::int64_t before = IsolatedDecodeCheck::checksRun();
        const auto fromWav = AudioFileDecoder::open(wav, error);
        ASSERT_NE(fromWav, nullptr);
        EXPECT_EQ(fromWav->lengthFrames(), static_cast<std::int64_t>(samples.size()));
        EXPECT_EQ(IsolatedDecodeCheck::checksRun(), before);

        before = IsolatedDecodeCheck::checksRun();
        const auto fromFlac = AudioFileDecoder::open(copy, error);
        EXPECT_EQ(IsolatedDecodeCheck::checksRun(), before + 1);
        EXPECT_EQ(fromFlac != nullptr, c.flacOpens);
        if (fromFlac != nullptr)
            EXPECT_EQ(fromFlac->lengthFrames(), static_cast<std::int64_t>(samples.size()));
        else
            EXPECT_EQ(error, AudioFileDecoder::OpenError::unreadable);
    }
}

} // namespace
} // namespace quenlar::engine

namespace quenlar::engine {
namespace {

// The real checker's child measures a file (with and without its length) and
// decodes it, resampled (to a rate with a fraction too), into an output laid
// out as a cache file: the same samples as a decode in this process. A file no
// decoder takes is refused.
// A measure with the length is kept by the file's identity: the unchanged file
// asks no child again, a file written anew (same path) is measured again.
TEST(IsolatedDecodeCheckTest, AMeasureIsKeptForTheUnchangedFileOnly) {
    TempDir dir;
    IsolatedDecodeCheck::enable(QUENLAR_AUDIO_CHECKER, kTestTimeLimitMs);
    const std::string flac = dir.file("take.flac");
    for (const int frames : {4410, 2205}) {
        SCOPED_TRACE(frames);
        std::filesystem::remove(flac);
        writeFlac(flac, testing::sine(440.0, 44100.0, frames, 0.5f), testing::sine(660.0, 44100.0, frames, 0.25f));
        for (const std::int64_t childRequests : {1, 0}) {
            const int fd = ::open(flac.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            const std::int64_t before = IsolatedDecodeCheck::checksRun();
            IsolatedDecodeCheck::Measured measured;
            EXPECT_TRUE(IsolatedDecodeCheck::measure(fd, true, measured));
            ::close(fd);
            EXPECT_EQ(measured.frames, frames);
            EXPECT_EQ(measured.channels, 2);
            EXPECT_EQ(IsolatedDecodeCheck::checksRun() - before, childRequests);
        }
    }
}

TEST(IsolatedDecodeCheckTest, RealCheckerMeasuresAndDecodesInItsChild) {
    TempDir dir;
    IsolatedDecodeCheck::enable(QUENLAR_AUDIO_CHECKER, kTestTimeLimitMs);
    constexpr int kFrames = 4410;
    const std::string flac = dir.file("sound.flac");
    writeFlac(flac, testing::sine(440.0, 44100.0, kFrames, 0.5f), testing::sine(660.0, 44100.0, kFrames, 0.25f));
    const int fd = ::open(flac.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);

    IsolatedDecodeCheck::Measured measured;
    ASSERT_TRUE(IsolatedDecodeCheck::measure(fd, true, measured));
    EXPECT_EQ(measured.channels, 2);
    EXPECT_EQ(measured.sampleRate, 44100.0);
    EXPECT_EQ(measured.frames, kFrames);
    EXPECT_EQ(measured.sampleLimit, 1.0f);   // integer PCM inside FLAC
    IsolatedDecodeCheck::Measured header;
    ASSERT_TRUE(IsolatedDecodeCheck::measure(fd, false, header));
    EXPECT_EQ(header.channels, 2);
    EXPECT_EQ(header.sampleRate, 44100.0);
    EXPECT_EQ(header.frames, -1);

    // A project file may give the session a rate with a fraction: the child's
    // answer carries it whole.
    for (const double rate : {44100.0, 48000.0, 44100.5}) {
        SCOPED_TRACE(rate);
        const int output = ::memfd_create("decoded", MFD_CLOEXEC);
        ASSERT_GE(output, 0);
        IsolatedDecodeCheck::Decoded decoded;
        ASSERT_TRUE(IsolatedDecodeCheck::decode(fd, rate, output, decoded));
        const std::int64_t frames = AssetStreamReader::resampledLength(kFrames, 44100.0, rate);
        EXPECT_EQ(decoded.channels, 2);
        EXPECT_EQ(decoded.frames, frames);
        EXPECT_EQ(decoded.sampleRate, rate);
        EXPECT_EQ(decoded.sourceRate, 44100.0);
        const AssetCacheFile::Shape shape{2, frames, rate};
        EXPECT_TRUE(AssetCacheFile::holds(output, shape));
        std::vector<std::vector<float>> written(2, std::vector<float>(static_cast<std::size_t>(frames)));
        for (int c = 0; c < 2; ++c)
            ASSERT_EQ(::pread(output, written[c].data(), written[c].size() * sizeof(float),
                              AssetCacheFile::kHeaderBytes + c * frames * 4),
                      static_cast<ssize_t>(written[c].size() * sizeof(float)));
        EXPECT_EQ(written, decodedHere(flac, rate));
        ::close(output);
    }
    ::close(fd);

    const std::string text = dir.file("not-audio.flac");
    writeBytes(text, std::string(4096, 'x'));
    const int textFd = ::open(text.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(textFd, 0);
    EXPECT_FALSE(IsolatedDecodeCheck::measure(textFd, true, measured));
    IsolatedDecodeCheck::Decoded decoded;
    EXPECT_FALSE(IsolatedDecodeCheck::decode(textFd, 44100.0, -1, decoded));
    ::close(textFd);
}

// The loader has a file only a child may decode read by one, once: in memory
// below the cache threshold, as a published cache file above it, which a
// later load maps after a measure alone. Either way the samples are those of
// a decode in this process.
TEST(IsolatedDecodeCheckTest, LoaderTakesChildOnlyFilesFromTheChild) {
    TempDir dir;
    IsolatedDecodeCheck::enable(QUENLAR_AUDIO_CHECKER, kTestTimeLimitMs);
    ::setenv("QUENLAR_CACHE_DIR", dir.file("cache").c_str(), 1);
    constexpr int kFrames = 4410;
    struct Case {
        const char* threshold;
        bool cacheFile;
    };
    const Case cases[] = {{"1000", false}, {"0", true}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.threshold);
        ::setenv("QUENLAR_STREAM_THRESHOLD_MB", c.threshold, 1);
        const std::string flac = dir.file("sound-" + std::to_string(n++) + ".flac");
        writeFlac(flac, testing::sine(440.0, 44100.0, kFrames, 0.5f), testing::sine(660.0, 44100.0, kFrames, 0.25f));
        const auto expected = decodedHere(flac, 48000.0);
        std::string code, message;
        std::int64_t before = IsolatedDecodeCheck::checksRun();
        const auto first = AssetLoader::load(flac, 48000.0, code, message);
        ASSERT_NE(first, nullptr) << message;
        EXPECT_EQ(IsolatedDecodeCheck::checksRun() - before, 1);   // the decode, which names the cache file
        EXPECT_EQ(first->mapBase != nullptr, c.cacheFile);
        EXPECT_EQ(first->sampleRate, 48000.0);
        EXPECT_EQ(samplesOf(*first), expected);

        before = IsolatedDecodeCheck::checksRun();
        const auto again = AssetLoader::load(flac, 48000.0, code, message);
        ASSERT_NE(again, nullptr) << message;
        // The child's decode stays as the file's cache file, small or large: it
        // is mapped once a child measured the source, not decoded again.
        EXPECT_EQ(IsolatedDecodeCheck::checksRun() - before, 1);
        EXPECT_EQ(samplesOf(*again), expected);
    }
    // Nothing is left beside the cache files.
    for (const auto& entry : std::filesystem::directory_iterator(dir.file("cache")))
        EXPECT_EQ(entry.path().extension(), ".qnac") << entry.path();
    ::unsetenv("QUENLAR_STREAM_THRESHOLD_MB");
    ::unsetenv("QUENLAR_CACHE_DIR");
}

// A file whose status moved after it was taken (as a write during the child's
// decode moves it) is read again, and the load names the status it was read
// at: never the samples of one content under the status of another. In
// memory and as a cache file, whose record then names the content it holds.
TEST(IsolatedDecodeCheckTest, LoaderReadsAFileChangedSinceItsStatusAgain) {
    TempDir dir;
    IsolatedDecodeCheck::enable(QUENLAR_AUDIO_CHECKER, kTestTimeLimitMs);
    ::setenv("QUENLAR_CACHE_DIR", dir.file("cache").c_str(), 1);
    constexpr int kFrames = 4410;
    int n = 0;
    for (const char* threshold : {"1000", "0"}) {
        SCOPED_TRACE(threshold);
        ::setenv("QUENLAR_STREAM_THRESHOLD_MB", threshold, 1);
        const std::string flac = dir.file("changed-" + std::to_string(n++) + ".flac");
        writeFlac(flac, testing::sine(440.0, 44100.0, kFrames, 0.5f), testing::sine(440.0, 44100.0, kFrames, 0.5f));
        FileIdentity file = *FileIdentity::ofPath(flac);
        const FileIdentity was = file;
        usleep(20000);
        std::filesystem::remove(flac);   // the writer appends to a file that is there
        writeFlac(flac, testing::sine(1000.0, 44100.0, kFrames, 0.1f), testing::sine(1000.0, 44100.0, kFrames, 0.1f));
        const FileIdentity now = *FileIdentity::ofPath(flac);
        ASSERT_FALSE(now.sameStatus(was));
        std::string code, message;
        const auto asset = AssetLoader::load(flac, file, 48000.0, code, message);
        ASSERT_NE(asset, nullptr) << message;
        EXPECT_EQ(samplesOf(*asset), decodedHere(flac, 48000.0));
        EXPECT_TRUE(file.sameStatus(now));
        EXPECT_EQ(file.contentHash, FileIdentity::hashWhileUnchanged(flac, now));
    }
    ::unsetenv("QUENLAR_STREAM_THRESHOLD_MB");
    ::unsetenv("QUENLAR_CACHE_DIR");
}

// A cache file the loader published but cannot map (every guarded mapping is
// in use) leaves it the samples the child wrote: the file still loads, in
// memory, with the samples of a decode in this process; once a mapping is free
// again, the next load maps the published file.
TEST(IsolatedDecodeCheckTest, LoaderKeepsTheChildsSamplesWhenItsCacheFileCannotBeMapped) {
    TempDir dir;
    IsolatedDecodeCheck::enable(QUENLAR_AUDIO_CHECKER, kTestTimeLimitMs);
    ::setenv("QUENLAR_CACHE_DIR", dir.file("cache").c_str(), 1);
    ::setenv("QUENLAR_STREAM_THRESHOLD_MB", "0", 1);
    constexpr int kFrames = 4410;
    const std::string flac = dir.file("sound.flac");
    writeFlac(flac, testing::sine(440.0, 44100.0, kFrames, 0.5f), testing::sine(660.0, 44100.0, kFrames, 0.25f));
    const auto expected = decodedHere(flac, 48000.0);

    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* range = ::mmap(nullptr, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(range, MAP_FAILED);
    std::vector<std::unique_ptr<MappedFileGuard::Token>> taken;
    while (auto token = MappedFileGuard::guard(range, page))
        taken.push_back(std::move(token));
    ASSERT_FALSE(taken.empty());

    std::string code, message;
    const auto loaded = AssetLoader::load(flac, 48000.0, code, message);
    taken.clear();
    ::munmap(range, page);
    ASSERT_NE(loaded, nullptr) << message;
    EXPECT_EQ(loaded->mapBase, nullptr);
    EXPECT_EQ(loaded->sampleRate, 48000.0);
    EXPECT_EQ(samplesOf(*loaded), expected);

    const auto again = AssetLoader::load(flac, 48000.0, code, message);
    ASSERT_NE(again, nullptr) << message;
    EXPECT_NE(again->mapBase, nullptr);
    EXPECT_EQ(samplesOf(*again), expected);
    ::unsetenv("QUENLAR_STREAM_THRESHOLD_MB");
    ::unsetenv("QUENLAR_CACHE_DIR");
}

} // namespace
} // namespace quenlar::engine
