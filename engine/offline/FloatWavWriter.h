#pragma once
// A stereo 32-bit float WAV file written in place, block by block, from the
// offline mix: the file of "render.offline" and of a frozen track.

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdint>
#include <memory>
#include <string>

namespace quenlar::engine {

class OfflineMixer;
class RenderProgress;

// Writes a range of an offline mix straight into its target (no temporary
// file, no resampling, no dither): open, render, finish. Every write, the last
// flush, the sync and the close are checked. Main thread.
class FloatWavWriter {
public:
    enum class Opened { ok, cannotOpen, cannotCreateWriter };

    ~FloatWavWriter();

    // Makes the parent directory, removes the file at `path`, opens it with a
    // 32,768-byte buffer and creates the WAV writer at `sampleRate`.
    Opened open(const std::string& path, double sampleRate);

    // Mixes [startSample, startSample + lengthSamples) in the mixer's blocks
    // (a range: see OfflineMixer::startRange) and writes them. With a progress object, reports "rendering"
    // before the first block and after each one (throttled, the last one not).
    // False as soon as a write fails.
    bool render(OfflineMixer& mixer, std::int64_t startSample, std::int64_t lengthSamples,
                RenderProgress* progress);

    // Completes the header, flushes, syncs and closes the file; false when any of it failed.
    bool finish();

    // Closes the file, if open, and removes it.
    void discard();

    // The largest absolute sample value written, over both channels.
    float peak() const { return peak_; }

private:
    std::string path_;
    std::shared_ptr<bool> failed_;
    std::unique_ptr<juce::AudioFormatWriter> writer_;
    float peak_ = 0.0f;
};

} // namespace quenlar::engine
