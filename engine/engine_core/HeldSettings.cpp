#include "engine/engine_core/HeldSettings.h"

#include "engine/dsp/IDsp.h"
#include "engine/plugin_host/HostedPluginDsp.h"

#include <utility>

namespace quenlar::engine {
namespace {

// Whether the processor can report what it holds now: a sandboxed plugin
// whose host is held stopped or ended answers from its own copy, which knows
// nothing of a state it was given meanwhile.
bool reportsNow(const HostedPluginDsp* hosted) {
    return hosted == nullptr || (hosted->alive() && !hosted->hostStopped());
}

} // namespace

HeldSettings::HeldSettings(std::string state, json reported)
    : state_(std::move(state)), base_(reported.is_object() ? std::move(reported) : json::object()),
      defaults_(state_.empty() ? base_ : json()), held_(base_) {}

bool HeldSettings::apply(const InsertRecord& record, IDsp& dsp) {
    // Built-in processors keep no state: their records hold every setting.
    auto* hosted = dynamic_cast<HostedPluginDsp*>(&dsp);
    if (hosted != nullptr && (record.stateBlob != state_ || (restate_ && !record.stateBlob.empty()))) {
        if (record.stateBlob.empty()) {
            if (defaults_.is_null())
                return false;
            // Back to its defaults, below, wherever the record says nothing.
            base_ = defaults_;
        } else {
            // The state is the truth: the record's settings go on top of what it gives.
            if (!hosted->setStateBase64(record.stateBlob))
                return false;
            noteState(record.stateBlob, dsp.params(), hosted);
        }
        state_ = record.stateBlob;
    } else if (restate_ && hosted != nullptr && record.stateBlob.empty() && defaults_.is_object()) {
        // Made without a state: what a lane left goes back to its default.
        for (const auto& [name, value] : defaults_.items())
            if (base_.is_object() && !base_.contains(name))
                base_[name] = value;
    }
    restate_ = false;
    readState(dsp, hosted);
    json translated;
    const json& params = keyed(record.params, hosted, translated);
    // A setting the record does not hold goes back to what the state gives it.
    if (base_.is_object())
        for (const auto& [name, value] : base_.items())
            if (!params.contains(name))
                send(dsp, name, value);
    for (const auto& [name, value] : params.items())
        send(dsp, name, value);
    return true;
}

void HeldSettings::automate(const std::string& name) {
    automated_.insert(name);
    // The lane's values, whatever the processor held before.
    held_.erase(name);
}

bool HeldSettings::release(const std::set<std::string>& still) {
    bool released = false;
    for (auto it = automated_.begin(); it != automated_.end();) {
        if (still.contains(*it)) {
            ++it;
            continue;
        }
        // Unknown: the next apply sends the record's value. What the state
        // gives it could not be read while the lane drove it (the state came
        // meanwhile): the state is given again, and read before any lane can drive it.
        held_.erase(*it);
        if (!base_.is_object() || !base_.contains(*it))
            restate_ = true;
        it = automated_.erase(it);
        released = true;
    }
    return released;
}

void HeldSettings::showOwned(const json& params, const IDsp& dsp, json& reported) const {
    if (automated_.empty() || !reported.is_object())
        return;
    const auto* hosted = dynamic_cast<const HostedPluginDsp*>(&dsp);
    json translated;
    const json& keyedParams = keyed(params, hosted, translated);
    for (const std::string& name : automated_) {
        if (!reported.contains(name))
            continue;
        if (const auto it = keyedParams.find(name); it != keyedParams.end())
            reported[name] = *it;
        else if (base_.is_object() && base_.contains(name))
            reported[name] = base_[name];
        else
            reported.erase(name); // the state's value, unknown while the lane drives it: never the lane's
    }
}

bool HeldSettings::stateHidden(const json& params, const IDsp& dsp) const {
    if (automated_.empty())
        return false;
    const auto* hosted = dynamic_cast<const HostedPluginDsp*>(&dsp);
    json translated;
    const json& keyedParams = keyed(params, hosted, translated);
    for (const std::string& name : automated_)
        if (!keyedParams.contains(name) && (!base_.is_object() || !base_.contains(name)))
            return true;
    return false;
}

void HeldSettings::takeReported(json reported) {
    // What a lane drives reports the lane's value, not the state's.
    json lanes = json::object();
    for (const std::string& name : automated_) {
        reported.erase(name);
        if (const auto it = held_.find(name); it != held_.end())
            lanes[name] = *it;
    }
    base_ = reported;
    lanes.update(reported);
    held_ = std::move(lanes);
}

bool HeldSettings::isKey(const std::string& name, const HostedPluginDsp* hosted) const {
    return hosted == nullptr || base_.contains(name) || held_.contains(name);
}

const json& HeldSettings::keyed(const json& params, const HostedPluginDsp* hosted, json& translated) const {
    static const json none = json::object();
    if (!params.is_object())
        return none;
    // Most records name every setting by the key the processor reports: taken as they stand.
    bool asTheyStand = true;
    for (auto it = params.begin(); asTheyStand && it != params.end(); ++it)
        asTheyStand = it.value().is_number() && isKey(it.key(), hosted);
    if (asTheyStand)
        return params;
    translated = json::object();
    overlay(params, hosted, translated);
    return translated;
}

void HeldSettings::overlay(const json& params, const HostedPluginDsp* hosted, json& out) const {
    if (!params.is_object())
        return;
    for (const auto& [name, value] : params.items()) {
        if (!value.is_number())
            continue;
        // A key the processor reported is taken as it stands; only another name is looked up.
        if (isKey(name, hosted)) {
            out[name] = value;
            continue;
        }
        // A key is one too while what the state gives is unknown (a state
        // given to a host held stopped): the plugin knows it as its own.
        const std::string key = hosted->storedSettingKey(name);
        if (!key.empty() && (key == name || !params.contains(key)))
            out[key] = value;
    }
}

void HeldSettings::send(IDsp& dsp, const std::string& name, const json& value) {
    // A lane sets it on the audio thread until its graph can play no more.
    if (automated_.contains(name))
        return;
    if (const auto held = held_.find(name); held != held_.end() && *held == value)
        return;
    if (dsp.setParam(name, value.get<float>()))
        held_[name] = value;
}

void HeldSettings::noteSet(const std::string& name, const json& value) { held_[name] = value; }

void HeldSettings::noteState(std::string state, json reported, const IDsp& dsp) {
    noteState(std::move(state), std::move(reported), dynamic_cast<const HostedPluginDsp*>(&dsp));
}

void HeldSettings::noteState(std::string state, json reported, const HostedPluginDsp* hosted) {
    state_ = std::move(state);
    if (!reportsNow(hosted)) {
        // Unknown until read: every setting the record holds is sent again.
        base_ = json();
        held_ = json::object();
        return;
    }
    if (reported.is_object())
        takeReported(std::move(reported));
    else
        takeReported(held_);
}

void HeldSettings::readState(const IDsp& dsp, const HostedPluginDsp* hosted) {
    if (!base_.is_null() || !reportsNow(hosted))
        return;
    json reported = dsp.params();
    if (!reported.is_object())
        return;
    takeReported(std::move(reported));
}

json HeldSettings::settings(const json& params, const IDsp& dsp) {
    const auto* hosted = dynamic_cast<const HostedPluginDsp*>(&dsp);
    readState(dsp, hosted);
    json out = base_.is_object() ? base_ : json::object();
    // Straight into the copy of what the state gives: a translated copy of `params` is never made.
    overlay(params, hosted, out);
    return out;
}

} // namespace quenlar::engine
