#pragma once
// The engine's own record of a sandboxed plugin's parameter values: what the
// plugin last reported, with every change made since written in by key, so
// that while its host cannot answer (held stopped, or not yet come round)
// the values stand exactly as they were set, whether a parameter was named by
// its key (ID or index text) or by its display name.
//
// Threads: setNames once, before the record is shared; set on any thread,
// the processing threads included (no lock, no allocation: an atomic per
// parameter); replace, forgetValues and values on one thread at a time (the
// owner's cache mutex).

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace quenlar::engine {

using json = nlohmann::json;

class ParamRecord {
public:
    // The parameters' keys and display names in the plugin's order, as the
    // host's "plug.load" answers them in `parameters` ([{key, name, role}]), and
    // their values as it reports them. Without names the record holds the
    // values as last reported and takes no change.
    void setNames(const json& names);
    // What the plugin reports: replaces every value.
    void replace(const json& values);
    // A state given to the plugin sets values nobody knows until the plugin
    // reports them (it may not have taken the state yet, or never will): until
    // then only the changes made after it are held.
    void forgetValues();
    // A change as the host applies it: the first parameter whose key or name
    // equals `name` takes the value held to 0..1. False when none does.
    bool set(const std::string& name, float value) noexcept;
    // The values known, by key.
    json values() const;

private:
    struct Slot {
        std::atomic<float> value{0.0f};
        std::atomic<bool> known{false};
    };
    struct Parameter {
        std::string key;
        std::string name;
    };
    std::vector<Parameter> parameters_;
    std::unique_ptr<Slot[]> slots_;
    json reported_ = json::object(); // without names: the values as last reported
};

} // namespace quenlar::engine
