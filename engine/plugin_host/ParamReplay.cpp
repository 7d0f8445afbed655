// replay may run on a plugin host's serve worker (real-time): it allocates
// nothing and takes no lock of its own.
#include "engine/plugin_host/ParamReplay.h"

namespace quenlar::engine {

void ParamReplay::track(const juce::AudioProcessor& plugin) {
    count_ = static_cast<std::size_t>(plugin.getParameters().size());
    marks_ = std::make_unique<std::atomic<bool>[]>(count_);
    for (std::size_t i = 0; i < count_; ++i)
        marks_[i].store(false, std::memory_order_relaxed);
}

void ParamReplay::noteSet(int parameterIndex) noexcept {
    if (parameterIndex >= 0 && static_cast<std::size_t>(parameterIndex) < count_)
        marks_[static_cast<std::size_t>(parameterIndex)].store(true, std::memory_order_release);
}

void ParamReplay::markRestored(const juce::AudioProcessor& plugin, const std::vector<PluginParameter>& parameters) {
    const auto& all = plugin.getParameters();
    for (int i = 0; i < all.size() && static_cast<std::size_t>(i) < count_ && static_cast<std::size_t>(i) < parameters.size();
         ++i) {
        const juce::AudioProcessorParameter& parameter = *all.getUnchecked(i);
        if (parameters[static_cast<std::size_t>(i)].role == ParamRole::setting &&
            parameter.getValue() != parameter.getDefaultValue())
            marks_[static_cast<std::size_t>(i)].store(true, std::memory_order_release);
    }
}

bool ParamReplay::replay(juce::AudioProcessor& plugin) noexcept {
    const auto& parameters = plugin.getParameters();
    bool any = false;
    for (int i = 0; i < parameters.size() && static_cast<std::size_t>(i) < count_; ++i) {
        if (!marks_[static_cast<std::size_t>(i)].load(std::memory_order_acquire))
            continue;
        // The host's own value: a JUCE-hosted VST3 parameter flags it for the
        // processor's next block even when it is unchanged.
        juce::AudioProcessorParameter& parameter = *parameters.getUnchecked(i);
        parameter.setValue(parameter.getValue());
        any = true;
    }
    return any;
}

} // namespace quenlar::engine
