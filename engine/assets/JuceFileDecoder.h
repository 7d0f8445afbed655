#pragma once
// The decoders JUCE gets right: WAV and AIFF with PCM or float data. A file's
// length is the smaller of its header's claim and the frames its bytes really
// hold, so a header claiming gigabytes costs nothing.
// Main thread (through AudioFileDecoder::open).

#include "engine/assets/AudioFileDecoder.h"

#include <memory>

namespace juce {
class AudioFormatReader;
}

namespace quenlar::engine {

class FileDescriptorStream;

class JuceFileDecoder final : public AudioFileDecoder {
public:
    // A decoder when one of JUCE's readers accepts the stream's content; otherwise
    // empty, and `stream` is still the caller's, at an unspecified position.
    static std::unique_ptr<AudioFileDecoder> tryOpen(std::unique_ptr<FileDescriptorStream>& stream);

    ~JuceFileDecoder() override;

    std::int64_t lengthFrames() override { return length; }
    std::int64_t trustedLengthFrames() const override { return length; }
    std::int64_t declaredFrames() const override { return claimed; }
    int read(float* const* dest, int maxFrames) override;

private:
    JuceFileDecoder() = default;

    std::unique_ptr<juce::AudioFormatReader> reader;   // owns the stream
    std::int64_t claimed = 0;
    std::int64_t length = 0;
    std::int64_t position = 0;
};

} // namespace quenlar::engine
