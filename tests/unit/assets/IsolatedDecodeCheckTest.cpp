// The child-process check before libvorbisfile or FFmpeg touch a file, with
// checker programs made here (shell scripts): the verdict follows how the
// child ended and what it wrote, the child reads the file on its standard
// input, a verdict is kept for the unchanged file and made again once it
// changes, a checker that cannot start keeps no verdict, and JUCE's WAV files
// never wait for a check. Runs in a program of its own: the check, once on,
// stays on for the process.

#include "engine/assets/AudioFileDecoder.h"
#include "engine/assets/IsolatedDecodeCheck.h"
#include "tests/unit/assets/AssetFixtures.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace quenlar::engine {
namespace {

using testing::TempDir;

std::string writeScript(const TempDir& dir, const std::string& name, const std::string& body) {
    const std::string path = dir.file(name);
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0700);
    return path;
}

void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct Verdict {
    bool passed;
    std::int64_t checks;   // checker runs this verdict took
};

Verdict check(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const std::int64_t before = IsolatedDecodeCheck::checksRun();
    const bool passed = IsolatedDecodeCheck::passes(fd);
    ::close(fd);
    return {passed, IsolatedDecodeCheck::checksRun() - before};
}

TEST(IsolatedDecodeCheckTest, VerdictsFollowTheChildAndAreKeptForTheUnchangedFile) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string script;   // the checker's body
        std::string content;  // the file checked
        bool passes;
    };
    const Case cases[] = {
        {"ends normally", "printf 'checked\\n'", "RIFF....", true},
        {"reads its input", "[ \"$(head -c 4)\" = OggS ] && printf 'checked\\n'", "OggS....", true},
        {"input is another file", "[ \"$(head -c 4)\" = OggS ] && printf 'checked\\n'", "RIFF....", false},
        {"dies of SIGFPE", "kill -FPE $$", "OggS....", false},
        {"dies of SIGSEGV after its line", "printf 'checked\\n'; kill -SEGV $$", "OggS....", false},
        {"ends without its line", "exit 0", "OggS....", false},
        {"ends with an error status", "printf 'checked\\n'; exit 3", "OggS....", false},
        {"writes something else", "printf 'checked twice\\n'", "OggS....", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IsolatedDecodeCheck::enable(writeScript(dir, "checker-" + std::to_string(n), c.script));
        const std::string file = dir.file("file-" + std::to_string(n++));
        writeBytes(file, c.content);

        const Verdict first = check(file);
        EXPECT_EQ(first.passed, c.passes);
        EXPECT_EQ(first.checks, 1);
        // Kept: the unchanged file is not checked again, whatever the verdict.
        const Verdict again = check(file);
        EXPECT_EQ(again.passed, c.passes);
        EXPECT_EQ(again.checks, 0);
        // Changed (another size): checked again.
        writeBytes(file, c.content + "x");
        const Verdict changed = check(file);
        EXPECT_EQ(changed.passed, c.passes);
        EXPECT_EQ(changed.checks, 1);
    }
}

TEST(IsolatedDecodeCheckTest, NoCheckerMeansRefusedAndNoVerdictKept) {
    TempDir dir;
    const std::string file = dir.file("sound.ogg");
    writeBytes(file, "OggS....");
    struct Case {
        const char* name;
        std::string checker;
        std::int64_t checksPerCall;
    };
    const Case cases[] = {
        {"no checker found", "", 0},
        {"checker cannot start", dir.file("not-there"), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IsolatedDecodeCheck::enable(c.checker);
        for (int call = 0; call < 2; ++call) {
            const Verdict verdict = check(file);
            EXPECT_FALSE(verdict.passed);
            EXPECT_EQ(verdict.checks, c.checksPerCall);   // tried again each time
        }
    }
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
        {"checker passes", "printf 'checked\\n'", true},
        {"checker dies", "kill -FPE $$", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IsolatedDecodeCheck::enable(writeScript(dir, "checker-" + std::to_string(n++), c.script));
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
