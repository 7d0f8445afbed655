// MP3 frame headers and the verification of encoded files, on files that sox
// and lame make in the test. JUCE's MP3 reader counts 1152 samples for every
// frame; MPEG-2 and 2.5 frames (22.05, 16 and 8 kHz) hold 576.
#include "engine/offline/Mp3Export.h"
#include "engine/platform/CaptureSubprocess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace quenlar::engine;
namespace fs = std::filesystem;

namespace {

// One second of a stereo sine at `rate`, encoded by lame; with an ID3v2 tag in front when asked.
std::string encodedSecond(const fs::path& dir, int rate, bool id3) {
    const std::string wav = (dir / ("s" + std::to_string(rate) + ".wav")).string();
    const std::string mp3 = (dir / ("s" + std::to_string(rate) + (id3 ? "-id3" : "") + ".mp3")).string();
    std::string out;
    EXPECT_EQ(runCaptureSubprocess("/usr/bin/sox", {"-D", "-n", "-r", std::to_string(rate), "-c", "2", "-b", "16", wav,
                                                     "synth", "1", "sine", "440"},
                                   10000, 60000, out),
              0);
    std::vector<std::string> args = {"--silent", "-b", "128"};
    if (id3) {
        args.push_back("--id3v2-only");
        args.insert(args.end(), {"--tt", "A title long enough to move the first frame"});
    }
    args.insert(args.end(), {wav, mp3});
    EXPECT_EQ(runCaptureSubprocess("/usr/bin/lame", args, 10000, 60000, out), 0);
    return mp3;
}

} // namespace

TEST(Mp3Verify, FrameSizeFromTheFirstHeaderAndLengthCheck) {
    const fs::path dir = fs::temp_directory_path() / ("qnl-mp3-verify-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    struct Case {
        int rate;
        bool id3;
        int frameSamples;
    } cases[] = {{44100, false, 1152}, {48000, false, 1152}, {22050, false, 576},
                 {16000, true, 576},   {8000, false, 576}};
    for (const Case& c : cases) {
        const std::string mp3 = encodedSecond(dir, c.rate, c.id3);
        EXPECT_EQ(mp3FrameSamples(mp3), c.frameSamples) << c.rate;
        // One second was encoded: within 5000 frames of the rate, and not of twice the rate.
        EXPECT_TRUE(verifyMp3File(mp3, c.rate, c.rate)) << c.rate;
        EXPECT_FALSE(verifyMp3File(mp3, c.rate, 2 * c.rate + 5001)) << c.rate;
        EXPECT_FALSE(verifyMp3File(mp3, c.rate + 2, c.rate)) << c.rate;
    }
    const std::string text = (dir / "text.mp3").string();
    std::ofstream(text) << "no audio here";
    EXPECT_EQ(mp3FrameSamples(text), 0);
    EXPECT_FALSE(verifyMp3File(text, 44100, 0));
    EXPECT_EQ(mp3FrameSamples((dir / "absent.mp3").string()), 0);
    fs::remove_all(dir);
}

TEST(Mp3Verify, EncoderLookup) {
    const fs::path dir = fs::temp_directory_path() / ("qnl-lame-lookup-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string present = (dir / "my-lame").string();
    std::ofstream(present) << "";
    struct Case {
        bool set;
        std::string value;
        std::string expected;
    } cases[] = {
        {true, present, present},
        {true, (dir / "missing").string(), ""},
        {true, "", ""},                 // set but empty: no fallback to the usual places
        {true, dir.string(), ""},       // a directory is no file
        {false, "", "/usr/bin/lame"},   // unset: the usual places (the test machine has lame there)
    };
    for (const Case& c : cases) {
        if (c.set)
            setenv("QUENLAR_LAME_PATH", c.value.c_str(), 1);
        else
            unsetenv("QUENLAR_LAME_PATH");
        EXPECT_EQ(findLameBinary(), c.expected) << (c.set ? c.value : "(unset)");
    }
    unsetenv("QUENLAR_LAME_PATH");
    fs::remove_all(dir);
}
