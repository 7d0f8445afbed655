#pragma once
// A stereo 32-bit float WAV file written block by block from the offline mix
// into a temporary sibling that replaces the target when it is complete: the
// file of "render.offline" and of a frozen track.

#include "engine/platform/FileReplacement.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdint>
#include <memory>
#include <string>

namespace quenlar::engine {

class OfflineMixer;
class RenderProgress;

// Writes a range of an offline mix (no resampling, no dither) through a
// FileReplacement: open, render, finish. Every write, the last flush, the sync,
// the close and the rename are checked; until finish() succeeds the target is
// as it was. Main thread.
class FloatWavWriter {
public:
    enum class Opened { ok, cannotOpen, cannotCreateWriter };

    ~FloatWavWriter();

    // Checks the target (a regular file or nothing; see FileReplacement), makes
    // the parent directory, opens a temporary sibling with a 32,768-byte buffer
    // and creates the WAV writer at `sampleRate`.
    Opened open(const std::string& path, double sampleRate);

    // Mixes [startSample, startSample + lengthSamples) in the mixer's blocks
    // (a range: see OfflineMixer::startRange) and writes them. With a progress object, reports "rendering"
    // before the first block and after each one (throttled, the last one too).
    // False as soon as a write fails or a plugin of the mix stops working
    // (OfflineMixer::failedPlugin tells which).
    bool render(OfflineMixer& mixer, std::int64_t startSample, std::int64_t lengthSamples,
                RenderProgress* progress);

    // Completes the header, flushes, syncs and closes the file and renames it
    // over the target; false when any of it failed (the target is then as it was).
    bool finish();

    // Closes the temporary file, if open, and removes it.
    void discard();

    // The largest absolute sample value written, over both channels.
    float peak() const { return peak_; }

private:
    std::unique_ptr<FileReplacement> file_;
    std::shared_ptr<bool> failed_;
    std::unique_ptr<juce::AudioFormatWriter> writer_;
    float peak_ = 0.0f;
};

} // namespace quenlar::engine
