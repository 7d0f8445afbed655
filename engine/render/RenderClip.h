#pragma once
// Part of the immutable playback graph, read by the clip renderer.

#include <cstdint>
#include <memory>

namespace quenlar::engine {

struct AudioAsset;

// One playable clip of a track. Positions and lengths are samples at the session rate.
struct RenderClip {
    std::shared_ptr<const AudioAsset> asset; // empty for a clip without audio (MIDI, missing file)
    std::int64_t timelineStartSample = 0;
    std::int64_t sourceOffsetSamples = 0;    // first asset frame played
    std::int64_t lengthSamples = 0;
    std::int64_t fadeInSamples = 0;          // 0 = no fade
    std::int64_t fadeOutSamples = 0;
    std::uint8_t fadeInCurve = 0;            // 0 linear, 1 equal power, 2 S-curve
    std::uint8_t fadeOutCurve = 0;
    bool muted = false;
    float gain = 1.0f;                       // linear
};

} // namespace quenlar::engine
