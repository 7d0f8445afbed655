// Seeds of fuzz_juce_decoder: WAV (8, 16, 24, 32-bit integer and float), RF64 and AIFF.

#include "tests/fuzz/AudioFuzzSeeds.h"
#include "tests/fuzz/FuzzTarget.h"

// Eight seeds that vary the channel count, sample rate and bit depth. The last wavBytes argument
// is true only for the second 32-bit stereo WAV, which is the float one.
std::vector<std::string> fuzzSeeds() {
    using namespace quenlar::fuzz;
    const auto stereo = sineChannels(2, 300, 44100);
    const auto mono = sineChannels(1, 500, 8000);
    return {wavBytes(stereo, 44100, 16, false), wavBytes(mono, 8000, 8, false), wavBytes(mono, 8000, 24, false),
            wavBytes(stereo, 44100, 32, false),  wavBytes(stereo, 44100, 32, true), rf64Bytes(stereo, 44100),
            aiffBytes(stereo, 44100),            aiffBytes(mono, 8000)};
}
