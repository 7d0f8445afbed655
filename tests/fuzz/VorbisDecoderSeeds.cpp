// Seeds of fuzz_vorbis_decoder: Ogg Vorbis made by libvorbisenc, mono and stereo.

#include "tests/fuzz/AudioFuzzSeeds.h"
#include "tests/fuzz/FuzzTarget.h"

std::vector<std::string> fuzzSeeds() {
    using namespace quenlar::fuzz;
    return {vorbisBytes(sineChannels(2, 4000, 22050), 22050, 0.1f), vorbisBytes(sineChannels(1, 3000, 8000), 8000, 0.0f)};
}
