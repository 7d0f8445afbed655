#pragma once
// Real-time code (audio thread and mix workers): no lock, no allocation.

#include <cstdint>

namespace quenlar::engine {

struct RenderTrack;

// Adds the audio clips of `track` over the timeline range
// [startSample, startSample + numSamples) into out[0] (left) and out[1] (right):
// clip gain, fade-in and fade-out curves, and the mapping of the asset's channels
// onto a mono or stereo track. Either pointer may be null; that side then gets
// nothing. Adds to the output, never clears it. Any thread; reads only the
// immutable track and its assets.
void renderTrackClips(const RenderTrack& track, std::int64_t startSample, float* const* out,
                      std::int64_t numSamples) noexcept;

// Gain of a fade curve at x in [0, 1]: 0 linear, 1 equal power, 2 S-curve; any
// other value is linear.
float clipFadeGain(std::uint8_t curve, float x) noexcept;

} // namespace quenlar::engine
