#include "engine/assets/JuceFileDecoder.h"

#include "engine/assets/FileDescriptorStream.h"
#include "engine/assets/HeldFrames.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace quenlar::engine {

namespace {

// The frames a PCM reader can really deliver: frame n is there when reading it
// asks the file for no byte beyond its end.
std::int64_t pcmHeldFrames(juce::AudioFormatReader& reader, FileDescriptorStream& stream, std::int64_t claimed) {
    std::vector<float> sample(reader.numChannels);
    std::vector<float*> pointers;
    for (auto& s : sample)
        pointers.push_back(&s);
    return heldFrames(claimed, [&](std::int64_t frame) {
        stream.resetMissingBytes();
        reader.read(pointers.data(), static_cast<int>(pointers.size()), frame, 1);
        return stream.missingBytes() == 0;
    });
}

// The most frames the file's bytes could hold at the reader's sample size,
// whatever its header claims (a ds64 chunk may claim 2^63 bytes).
std::int64_t framesTheBytesHold(const juce::AudioFormatReader& reader, std::int64_t fileBytes) {
    const std::int64_t frameBytes =
        static_cast<std::int64_t>(reader.numChannels) * static_cast<std::int64_t>(reader.bitsPerSample / 8);
    return frameBytes > 0 ? fileBytes / frameBytes : 0;
}

// An RF64 file gives its data chunk's size in its ds64 chunk as 64 bits, and
// JUCE's reader adds it to a position as a signed number: a size near 2^63
// overflows there. No data chunk is larger than the file, so a larger size is
// shown to the reader as the file's size (it bounds the frames by the bytes
// held in any case); a size that reads as negative the reader already refuses.
void boundRf64DataSize(FileDescriptorStream& stream) {
    constexpr std::int64_t kDataSizeAt = 12 + 8 + 8;   // "RF64" size "WAVE", "ds64" size, RIFF size
    unsigned char head[kDataSizeAt + 8];
    stream.setPosition(0);
    if (stream.read(head, sizeof head) != static_cast<int>(sizeof head) || std::memcmp(head, "RF64", 4) != 0 ||
        std::memcmp(head + 8, "WAVE", 4) != 0 || std::memcmp(head + 12, "ds64", 4) != 0)
        return;
    std::uint64_t dataSize = 0;
    for (int i = 7; i >= 0; --i)
        dataSize = (dataSize << 8) | head[kDataSizeAt + i];
    const auto fileBytes = static_cast<std::uint64_t>(stream.getTotalLength());
    if (static_cast<std::int64_t>(dataSize) > 0 && dataSize > fileBytes)
        stream.overrideLittleEndian64(kDataSizeAt, fileBytes);
}

} // namespace

JuceFileDecoder::~JuceFileDecoder() = default;

std::unique_ptr<AudioFileDecoder> JuceFileDecoder::tryOpen(std::unique_ptr<FileDescriptorStream>& stream) {
    juce::WavAudioFormat wav;
    juce::AiffAudioFormat aiff;
    juce::AudioFormat* const formats[] = {&wav, &aiff};
    boundRf64DataSize(*stream);
    for (auto* format : formats) {
        stream->setPosition(0);
        std::unique_ptr<juce::AudioFormatReader> reader(format->createReaderFor(stream.get(), false));
        if (reader == nullptr)
            continue;
        // JUCE sizes a frame as channels x bits / 8, which is wrong for samples
        // of 7 or 12 bits (stored in whole bytes); FFmpeg reads those.
        if (reader->bitsPerSample % 8 != 0 || reader->numChannels == 0) {
            reader->input = nullptr;   // the stream stays the caller's
            return nullptr;
        }
        auto* source = stream.release();   // the reader owns it from here
        std::unique_ptr<JuceFileDecoder> decoder(new JuceFileDecoder());
        decoder->channels = static_cast<int>(reader->numChannels);
        decoder->rate = reader->sampleRate;
        decoder->sampleBytes = static_cast<int>(reader->bitsPerSample / 8);
        if (!reader->usesFloatingPointData)
            decoder->limit = 1.0f;
        decoder->claimed = reader->lengthInSamples;
        const std::int64_t bound =
            std::clamp<std::int64_t>(reader->lengthInSamples, 0, framesTheBytesHold(*reader, source->getTotalLength()));
        decoder->length = pcmHeldFrames(*reader, *source, bound);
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
