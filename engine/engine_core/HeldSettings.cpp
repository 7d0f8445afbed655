#include "engine/engine_core/HeldSettings.h"

#include "engine/dsp/IDsp.h"
#include "engine/plugin_host/HostedPluginDsp.h"

#include <utility>

namespace quenlar::engine {
namespace {

// Whether the processor can report what it holds now: a sandboxed plugin
// whose host is held stopped or ended answers from its own copy, which knows
// nothing of a state it was given meanwhile.
bool reportsNow(const IDsp& dsp) {
    const auto* hosted = dynamic_cast<const HostedPluginDsp*>(&dsp);
    return hosted == nullptr || (hosted->alive() && !hosted->hostStopped());
}


} // namespace

HeldSettings::HeldSettings(std::string state, json reported)
    : state_(std::move(state)), base_(reported.is_object() ? std::move(reported) : json::object()),
      defaults_(state_.empty() ? base_ : json()), held_(base_) {}

bool HeldSettings::apply(const InsertRecord& record, IDsp& dsp) {
    // Built-in processors keep no state: their records hold every setting.
    auto* hosted = dynamic_cast<HostedPluginDsp*>(&dsp);
    if (hosted != nullptr && record.stateBlob != state_) {
        if (record.stateBlob.empty()) {
            if (defaults_.is_null())
                return false;
            // Back to its defaults, below, wherever the record says nothing.
            base_ = defaults_;
        } else {
            // The state is the truth: the record's settings go on top of what it gives.
            if (!hosted->setStateBase64(record.stateBlob))
                return false;
            noteState(record.stateBlob, dsp.params(), dsp);
        }
        state_ = record.stateBlob;
    }
    readState(dsp);
    json translated;
    const json& params = keyed(record.params, dsp, translated);
    // A setting the record does not hold goes back to what the state gives it.
    if (base_.is_object())
        for (const auto& [name, value] : base_.items())
            if (!params.contains(name))
                send(dsp, name, value);
    for (const auto& [name, value] : params.items())
        send(dsp, name, value);
    return true;
}

const json& HeldSettings::keyed(const json& params, const IDsp& dsp, json& translated) const {
    static const json none = json::object();
    if (!params.is_object())
        return none;
    // Most records name every setting by the key the processor reports: taken as they stand.
    const bool hosted = dynamic_cast<const HostedPluginDsp*>(&dsp) != nullptr;
    bool asTheyStand = true;
    for (auto it = params.begin(); asTheyStand && it != params.end(); ++it)
        asTheyStand = it.value().is_number() && (!hosted || base_.contains(it.key()) || held_.contains(it.key()));
    if (asTheyStand)
        return params;
    translated = byKey(params, dsp);
    return translated;
}

json HeldSettings::byKey(const json& params, const IDsp& dsp) const {
    json out = json::object();
    if (!params.is_object())
        return out;
    const auto* hosted = dynamic_cast<const HostedPluginDsp*>(&dsp);
    for (const auto& [name, value] : params.items()) {
        if (!value.is_number())
            continue;
        // A key the processor reported is taken as it stands; only another name is looked up.
        if (hosted == nullptr || base_.contains(name) || held_.contains(name)) {
            out[name] = value;
            continue;
        }
        const std::string key = hosted->storedSettingKey(name);
        if (!key.empty() && !params.contains(key))
            out[key] = value;
    }
    return out;
}

void HeldSettings::send(IDsp& dsp, const std::string& name, const json& value) {
    if (const auto held = held_.find(name); held != held_.end() && *held == value)
        return;
    if (dsp.setParam(name, value.get<float>()))
        held_[name] = value;
}

void HeldSettings::noteSet(const std::string& name, const json& value) { held_[name] = value; }

void HeldSettings::noteState(std::string state, json reported, const IDsp& dsp) {
    state_ = std::move(state);
    if (!reportsNow(dsp)) {
        // Unknown until read: every setting the record holds is sent again.
        base_ = json();
        held_ = json::object();
        return;
    }
    if (reported.is_object())
        held_ = std::move(reported);
    base_ = held_;
}

void HeldSettings::readState(const IDsp& dsp) {
    if (!base_.is_null() || !reportsNow(dsp))
        return;
    json reported = dsp.params();
    if (!reported.is_object())
        return;
    held_ = reported;
    base_ = std::move(reported);
}

json HeldSettings::settings(const json& params, const IDsp& dsp) const {
    json out = base_.is_object() ? base_ : json::object();
    json translated;
    const json& given = keyed(params, dsp, translated);
    for (const auto& [name, value] : given.items())
        out[name] = value;
    return out;
}

} // namespace quenlar::engine
