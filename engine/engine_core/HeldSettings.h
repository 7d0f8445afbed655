#pragma once
// What one processor holds of its record's settings. The record is the one
// owner of an insert's (or instrument's) settings: its stored state, and its
// `params` over that state. A setting `params` does not hold has the value the
// state gives it, and with no state the plugin's own default: the value the
// plugin reported when it was made without one. This is the processor's side
// of that record, kept beside each processor (live ones by LiveProcessors,
// fresh ones for one build), so that every path that changes the record (an
// edit, an undo or redo, a rolled-back batch, a load, a copy) puts the
// processor where the record says with the fewest calls into it.
//
// Main thread with the core mutex held (a fresh instance's: the thread that builds its graph).

#include "engine/model/SessionRecords.h"

#include <nlohmann/json.hpp>

#include <set>
#include <string>

namespace quenlar::engine {

class IDsp;
class HostedPluginDsp;

class HeldSettings {
public:
    // A processor just made from `state` (empty: none) that reports `reported`:
    // without a state, those are its defaults.
    HeldSettings(std::string state, nlohmann::json reported);

    // Puts the processor where `record` says: the record's state when the
    // processor holds another one, then every setting whose value differs from
    // what it holds (the record's value, else the state's or the default).
    // False when it cannot: the record holds no state and the processor was
    // made from one, so its defaults are unknown (the caller makes a new one).
    bool apply(const InsertRecord& record, IDsp& dsp);

    // A command set `name` on the processor, which now holds `value`.
    void noteSet(const std::string& name, const nlohmann::json& value);
    // The processor was given `state` or had it read back (a preset, a save),
    // and reports `reported` (null: it holds what it held): the state now
    // gives those values. A processor that cannot report now (its plugin host
    // is held stopped or ended: what it would answer is not what the state
    // gives) has them read once it can (readState).
    void noteState(std::string state, nlohmann::json reported, const IDsp& dsp);

    // The settings the record gives the processor, by key: the state's values
    // (or the defaults) with the record's `params` over them; only `params`
    // while the state's values are still unknown and cannot be read yet.
    nlohmann::json settings(const nlohmann::json& params, const IDsp& dsp);
    // What the processor holds now, by key.
    const nlohmann::json& held() const { return held_; }

    // Automation: a lane of the published graph drives `name` (a key) from
    // the audio thread, so what the processor holds of it is the lane's, not
    // the record's; apply leaves it to the lane.
    void automate(const std::string& name);
    // The lanes of the published graph drive only `still`, and no older graph
    // can play any more: every other name goes back to the record's value at
    // the next apply. Whether any went back.
    bool release(const std::set<std::string>& still);
    const std::set<std::string>& automated() const { return automated_; }
    // Writes the record's value (or the state's, or the default) over each
    // name in `reported` that a lane drives: what the owner holds of it.
    // A name the state's value of which is unknown (a state given while a
    // lane drives it) is left out: the lane's value is never shown as it.
    void showOwned(const nlohmann::json& params, const IDsp& dsp, nlohmann::json& reported) const;
    // Whether a lane drives a setting that neither `params` nor what the
    // state gives holds: the processor's own state holds the lane's value of
    // it, so the record's state, not the processor's, is the one to keep.
    bool stateHidden(const nlohmann::json& params, const IDsp& dsp) const;

private:
    // `hosted`: the processor as a hosted plugin, null for a built-in one
    // (whose records name every setting by its key).
    void noteState(std::string state, nlohmann::json reported, const HostedPluginDsp* hosted);
    // When what the processor's state gives is still unknown and the
    // processor can report now, reads it. Every path that shows or applies
    // the settings calls it first.
    void readState(const IDsp& dsp, const HostedPluginDsp* hosted);
    // Takes what the processor reports as what its state gives, but for the
    // names a lane drives: those report the lane's value.
    void takeReported(nlohmann::json reported);
    // Whether `name` is a key the processor reports (every name of a built-in processor is).
    bool isKey(const std::string& name, const HostedPluginDsp* hosted) const;
    // Writes a record's `params` into `out` under the keys the processor
    // reports them by. A hosted plugin's setting may be named by its display
    // name (a written project); a name that addresses none of its settings (a
    // program change, a read-only, hidden or MIDI-mapped parameter kept by a
    // project from before) is left out, and of two entries for one setting
    // the one under its key counts.
    void overlay(const nlohmann::json& params, const HostedPluginDsp* hosted, nlohmann::json& out) const;
    // `params` as overlay gives them: `params` itself when it already is so,
    // else overlay's copy, kept in `translated`.
    const nlohmann::json& keyed(const nlohmann::json& params, const HostedPluginDsp* hosted,
                                nlohmann::json& translated) const;
    // Sends `value` for `name` unless the processor already holds it.
    void send(IDsp& dsp, const std::string& name, const nlohmann::json& value);

    std::string state_;       // the state the processor was made from or last given
    nlohmann::json base_;     // what that state gives each setting, by key; null while unknown
    nlohmann::json defaults_; // what it reported when made without a state; null when made from one
    nlohmann::json held_;     // what it holds now, by key
    std::set<std::string> automated_; // keys a lane of a graph that may still play drives
    bool restate_ = false; // a lane left a setting whose state value is unknown: the state is given again
};

} // namespace quenlar::engine
