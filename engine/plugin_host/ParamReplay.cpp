// replay may run on a plugin host's serve worker (real-time): it allocates
// nothing and takes no lock of its own.
#include "engine/plugin_host/ParamReplay.h"

namespace quenlar::engine {

void ParamReplay::track(const juce::AudioProcessor& plugin) {
    count_ = static_cast<std::size_t>(plugin.getParameters().size());
    marks_ = std::make_unique<std::atomic<bool>[]>(count_);
    values_ = std::make_unique<std::atomic<float>[]>(count_);
    for (std::size_t i = 0; i < count_; ++i) {
        marks_[i].store(false, std::memory_order_relaxed);
        values_[i].store(0.0f, std::memory_order_relaxed);
    }
}

void ParamReplay::noteSet(int parameterIndex, float value) noexcept {
    if (parameterIndex < 0 || static_cast<std::size_t>(parameterIndex) >= count_)
        return;
    values_[static_cast<std::size_t>(parameterIndex)].store(value, std::memory_order_relaxed);
    marks_[static_cast<std::size_t>(parameterIndex)].store(true, std::memory_order_release);
}

void ParamReplay::markRestored(const juce::AudioProcessor& plugin, const std::vector<PluginParameter>& parameters) {
    // The state replaces whatever was set before it: only what it left counts.
    for (std::size_t i = 0; i < count_; ++i)
        marks_[i].store(false, std::memory_order_relaxed);
    const auto& all = plugin.getParameters();
    for (int i = 0; i < all.size() && static_cast<std::size_t>(i) < count_ && static_cast<std::size_t>(i) < parameters.size();
         ++i) {
        const juce::AudioProcessorParameter& parameter = *all.getUnchecked(i);
        if (parameters[static_cast<std::size_t>(i)].role == ParamRole::setting &&
            parameter.getValue() != parameter.getDefaultValue())
            noteSet(i, parameter.getValue());
    }
}

bool ParamReplay::replay(juce::AudioProcessor& plugin) noexcept {
    const auto& parameters = plugin.getParameters();
    bool any = false;
    for (int i = 0; i < parameters.size() && static_cast<std::size_t>(i) < count_; ++i) {
        if (!marks_[static_cast<std::size_t>(i)].load(std::memory_order_acquire))
            continue;
        // A JUCE-hosted VST3 parameter flags it for the processor's next block
        // even when the host holds it already.
        parameters.getUnchecked(i)->setValue(values_[static_cast<std::size_t>(i)].load(std::memory_order_relaxed));
        any = true;
    }
    return any;
}

} // namespace quenlar::engine
