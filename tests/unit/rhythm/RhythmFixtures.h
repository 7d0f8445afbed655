#pragma once
// Assets for the rhythm tests, built sample by sample: silence with constant
// (DC) pulses, whose levels and level rises follow from the frame arithmetic.

#include "engine/model/AudioAsset.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace quenlar::engine::test {

// A constant value over [from, to).
struct Pulse {
    std::int64_t from;
    std::int64_t to;
    float value;
};

// `channels` identical channels of `frames` samples: silence with the pulses.
inline std::shared_ptr<AudioAsset> pulseAsset(std::int64_t frames, const std::vector<Pulse>& pulses,
                                              int channels = 1) {
    auto asset = std::make_shared<AudioAsset>();
    asset->sampleRate = 48000.0;
    std::vector<float> samples(static_cast<std::size_t>(frames), 0.0f);
    for (const Pulse& p : pulses)
        for (std::int64_t j = p.from; j < p.to; ++j)
            samples[static_cast<std::size_t>(j)] = p.value;
    asset->channels.assign(static_cast<std::size_t>(channels), samples);
    return asset;
}

} // namespace quenlar::engine::test
