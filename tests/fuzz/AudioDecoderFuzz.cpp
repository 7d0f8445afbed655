// Audio files from arbitrary bytes, opened and decoded the way the engine does
// (AudioFileDecoder::open with the child-process check on, the checker being
// the quenlar-audio-check this build made): whatever the bytes, the program
// lives on, and a file that opens has a plausible shape, a length no greater
// than what its bytes can hold where the format fixes a sample size (WAV and
// AIFF through JUCE), and decodes to exactly that length.
// Each program (JUCE's readers, libvorbisfile, FFmpeg) links its own seeds.

#include "engine/assets/AudioFileDecoder.h"
#include "engine/assets/AudioHeaderCheck.h"
#include "engine/assets/IsolatedDecodeCheck.h"
#include "engine/assets/JuceFileDecoder.h"
#include "tests/fuzz/FuzzTarget.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

using quenlar::engine::AudioFileDecoder;
using quenlar::engine::AudioHeaderCheck;

namespace {

// Longest decode one input may ask for: a mutated header may make a decoder
// produce minutes of audio from a few bytes (FFmpeg's PCM codecs, say).
constexpr std::int64_t kMaxDecodedFrames = 1 << 22;

// The input as a regular file without touching the disk.
int inputFile(const std::uint8_t* data, std::size_t size) {
    const int fd = ::memfd_create("qnl-fuzz-audio", MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    std::size_t written = 0;
    while (written < size) {
        const ssize_t got = ::write(fd, data + written, size - written);
        FUZZ_CHECK(got > 0);
        written += static_cast<std::size_t>(got);
    }
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool checking = [] {
        quenlar::engine::IsolatedDecodeCheck::enable(QUENLAR_AUDIO_CHECKER);
        return true;
    }();
    (void)checking;

    const int fd = inputFile(data, size);
    AudioFileDecoder::OpenError error = AudioFileDecoder::OpenError::none;
    const auto decoder = AudioFileDecoder::open("/proc/self/fd/" + std::to_string(fd), error);
    if (decoder == nullptr) {
        FUZZ_CHECK(error == AudioFileDecoder::OpenError::unreadable ||
                   error == AudioFileDecoder::OpenError::linksDiffer);
        ::close(fd);
        return 0;
    }
    FUZZ_CHECK(AudioHeaderCheck::plausibleShape(decoder->numChannels(), decoder->sampleRate()));
    FUZZ_CHECK(decoder->fileBytes() == static_cast<std::int64_t>(size));
    const std::int64_t length = decoder->lengthFrames();
    FUZZ_CHECK(length >= 0);
    if (dynamic_cast<quenlar::engine::JuceFileDecoder*>(decoder.get()) != nullptr) {
        // Whole-byte samples of at least 8 bits: never more frames than bytes.
        FUZZ_CHECK(length * decoder->numChannels() <= static_cast<std::int64_t>(size));
        FUZZ_CHECK(decoder->trustedLengthFrames() == length);
    }

    constexpr int kBlock = 4096;
    std::vector<std::vector<float>> channels(static_cast<std::size_t>(decoder->numChannels()),
                                             std::vector<float>(kBlock));
    std::vector<float*> pointers;
    for (auto& channel : channels)
        pointers.push_back(channel.data());
    std::int64_t decoded = 0;
    while (decoded < kMaxDecodedFrames) {
        const int got = decoder->read(pointers.data(), kBlock);
        FUZZ_CHECK(got >= 0 && got <= kBlock);
        if (got == 0)
            break;
        decoded += got;
        // Integer formats decode into their range.
        for (const auto& channel : channels)
            for (int n = 0; n < got; ++n)
                FUZZ_CHECK(!(std::abs(channel[n]) > decoder->sampleLimit() * 1.0001f));
    }
    // What the length says is what a full decode yields (a damaged file may
    // yield less, never more).
    if (decoded < kMaxDecodedFrames)
        FUZZ_CHECK(decoded <= length);
    if (dynamic_cast<quenlar::engine::JuceFileDecoder*>(decoder.get()) != nullptr && decoded < kMaxDecodedFrames)
        FUZZ_CHECK(decoded == length);
    ::close(fd);
    return 0;
}
