#include "engine/dsp/IDsp.h"

#include <cmath>

namespace quenlar::engine {

std::int64_t IDsp::noteSoundSamples(int, std::int64_t heldSamples, double sampleRate) const {
    const double rate = std::isfinite(sampleRate) && sampleRate > 0.0 ? sampleRate : 48000.0;
    const auto release = static_cast<std::int64_t>(std::ceil(2.0 * rate));
    return heldSamples >= kSoundsOn - release ? kSoundsOn : heldSamples + release;
}

} // namespace quenlar::engine
