// Seeds of fuzz_ffmpeg_decoder: FLAC (JUCE's writer), WAV codecs JUCE does not
// read (mu-law, 7-bit samples), and, when the ffmpeg command line is installed,
// MP3, AAC and ALAC in M4A, and CAF.

#include "tests/fuzz/AudioFuzzSeeds.h"
#include "tests/fuzz/FuzzTarget.h"

std::vector<std::string> fuzzSeeds() {
    using namespace quenlar::fuzz;
    const auto stereo = sineChannels(2, 2205, 22050);
    const std::string wav = wavBytes(stereo, 22050, 16, false);
    std::vector<std::string> seeds{flacBytes(stereo, 22050), wavNarrowBytes(stereo, 22050, 8, true),
                                   wavNarrowBytes(sineChannels(1, 800, 8000), 8000, 7, false)};
    const std::vector<std::pair<std::vector<std::string>, std::string>> conversions{
        {{"-c:a", "libmp3lame", "-b:a", "32k"}, "mp3"},
        {{"-c:a", "aac", "-b:a", "32k"}, "m4a"},
        {{"-c:a", "alac"}, "m4a"},
        {{"-c:a", "pcm_s24be"}, "caf"},
    };
    for (const auto& [arguments, extension] : conversions)
        if (std::string bytes = ffmpegConverted(wav, arguments, extension); !bytes.empty())
            seeds.push_back(std::move(bytes));
    return seeds;
}
