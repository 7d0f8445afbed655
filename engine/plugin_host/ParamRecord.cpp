// set runs on processing threads too: no lock, no allocation.
#include "engine/plugin_host/ParamRecord.h"

namespace quenlar::engine {

// Takes only array entries that are objects with a string key; a missing or non-string name
// becomes empty. Duplicate keys are kept, and set reaches only the first.
void ParamRecord::setNames(const json& names) {
    parameters_.clear();
    if (names.is_array())
        for (const json& entry : names) {
            if (!entry.is_object())
                continue;
            const auto key = entry.find("key");
            const auto name = entry.find("name");
            if (key != entry.end() && key->is_string())
                parameters_.push_back({key->get<std::string>(), name != entry.end() && name->is_string()
                                                                    ? name->get<std::string>()
                                                                    : std::string()});
        }
    // Slots are sized to the new list. Values reported before any names arrived are applied again,
    // so they are not lost.
    slots_ = std::make_unique<Slot[]>(parameters_.size());
    replace(reported_);
}

void ParamRecord::replace(const json& values) {
    const json given = values.is_object() ? values : json::object();
    // With no names, the whole object is kept as reported and is what values returns.
    if (parameters_.empty()) {
        reported_ = given;
        return;
    }
    for (std::size_t i = 0; i < parameters_.size(); ++i) {
        const auto found = given.find(parameters_[i].key);
        const bool known = found != given.end() && found->is_number();
        // A key missing from values, or not a number, marks its slot unknown and leaves the old
        // number in place.
        if (known)
            slots_[i].value.store(found->get<float>(), std::memory_order_relaxed);
        // The release store after the relaxed value store pairs with the acquire load in values,
        // so a known slot's value is visible.
        slots_[i].known.store(known, std::memory_order_release);
    }
}

void ParamRecord::forgetValues() {
    reported_ = json::object();
    for (std::size_t i = 0; i < parameters_.size(); ++i)
        slots_[i].known.store(false, std::memory_order_release);
}

bool ParamRecord::set(const std::string& name, float value) noexcept {
    // As the host holds it (NaN reads as 0), so the record says what the plugin will.
    const float held = value > 1.0f ? 1.0f : (value >= 0.0f ? value : 0.0f);
    for (std::size_t i = 0; i < parameters_.size(); ++i) {
        // Matches either the key or the display name; the first match wins.
        if (parameters_[i].key != name && parameters_[i].name != name)
            continue;
        slots_[i].value.store(held, std::memory_order_relaxed);
        slots_[i].known.store(true, std::memory_order_release);
        return true;
    }
    return false;
}

json ParamRecord::values() const {
    if (parameters_.empty())
        return reported_;
    json out = json::object();
    for (std::size_t i = 0; i < parameters_.size(); ++i)
        if (slots_[i].known.load(std::memory_order_acquire))
            out[parameters_[i].key] = slots_[i].value.load(std::memory_order_relaxed);
    return out;
}

} // namespace quenlar::engine
