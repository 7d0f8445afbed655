/*
 * Holds a reported latency, given as signed, unsigned or floating-point samples, to
 * 0..kMaxPluginLatency, so every hosting path applies the same bound.
 */
#include "engine/plugin_sandbox/PluginLatency.h"

namespace quenlar::engine {

int boundedPluginLatency(long long samples) noexcept {
    return samples <= 0 ? 0 : (samples >= kMaxPluginLatency ? kMaxPluginLatency : static_cast<int>(samples));
}

int boundedPluginLatency(unsigned long long samples) noexcept {
    return samples >= static_cast<unsigned long long>(kMaxPluginLatency) ? kMaxPluginLatency
                                                                          : static_cast<int>(samples);
}

int boundedPluginLatency(double samples) noexcept {
    // Written as a negated comparison so that NaN, which compares false, gives 0 along with zero
    // and negative values.
    if (!(samples > 0.0))
        return 0;
    return samples >= kMaxPluginLatency ? kMaxPluginLatency : static_cast<int>(samples);
}

} // namespace quenlar::engine
