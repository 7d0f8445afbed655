#include "engine/engine_core/JuceFileDecoder.h"

#include "engine/engine_core/FileDescriptorStream.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <vector>

namespace quenlar::engine {

namespace {

// The frames a PCM reader can really deliver: the largest n up to the claim such
// that frame n - 1 comes whole out of the file, found by reading single frames
// (about 32 reads for any claim).
std::int64_t heldFrames(juce::AudioFormatReader& reader, FileDescriptorStream& stream, std::int64_t claimed) {
    std::vector<float> sample(reader.numChannels);
    std::vector<float*> pointers;
    for (auto& s : sample)
        pointers.push_back(&s);
    const auto whole = [&](std::int64_t frame) {
        stream.resetMissingBytes();
        reader.read(pointers.data(), static_cast<int>(pointers.size()), frame, 1);
        return stream.missingBytes() == 0;
    };
    if (claimed <= 0 || whole(claimed - 1))
        return std::max<std::int64_t>(claimed, 0);
    std::int64_t low = 0, high = claimed - 1;   // frames [0, low) are whole; frame `high` is not
    while (low < high) {
        const std::int64_t mid = low + (high - low) / 2;
        if (whole(mid))
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

} // namespace

JuceFileDecoder::~JuceFileDecoder() = default;

std::unique_ptr<AudioFileDecoder> JuceFileDecoder::tryOpen(std::unique_ptr<FileDescriptorStream>& stream) {
    juce::WavAudioFormat wav;
    juce::AiffAudioFormat aiff;
    juce::OggVorbisAudioFormat ogg;
    juce::AudioFormat* const formats[] = {&wav, &aiff, &ogg};
    for (auto* format : formats) {
        stream->setPosition(0);
        std::unique_ptr<juce::AudioFormatReader> reader(format->createReaderFor(stream.get(), false));
        if (reader == nullptr)
            continue;
        auto* source = stream.release();   // the reader owns it from here
        std::unique_ptr<JuceFileDecoder> decoder(new JuceFileDecoder());
        decoder->channels = static_cast<int>(reader->numChannels);
        decoder->rate = reader->sampleRate;
        decoder->pcm = format != &ogg;
        decoder->claimed = reader->lengthInSamples;
        decoder->length = decoder->pcm ? heldFrames(*reader, *source, reader->lengthInSamples)
                                       : std::max<std::int64_t>(reader->lengthInSamples, 0);
        decoder->reader = std::move(reader);
        return decoder;
    }
    return nullptr;
}

int JuceFileDecoder::read(float* const* dest, int maxFrames) {
    const auto count = static_cast<int>(std::min<std::int64_t>(maxFrames, length - position));
    if (count <= 0)
        return 0;
    reader->read(dest, channels, position, count);
    position += count;
    return count;
}

} // namespace quenlar::engine
