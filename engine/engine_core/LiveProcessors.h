#pragma once
// The live processors of the session: one per insert and instrument record,
// kept across graph publications with what each holds of its record's settings and
// what each was made for, the state live graphs share (fader ramps, suspend
// states, scratch), and the background plugin loads that make hosted plugins.
//
// Owned by the engine core, over its session (the sample rate, the records to
// keep processors for, and the insert and plugin-state fields it updates). Every function runs on the main thread with the core mutex held,
// unless its comment says otherwise. Processor keys are insert ids, or a track
// id and ":instrument".

#include "engine/engine_core/HeldSettings.h"
#include "engine/engine_core/PluginLoadQueue.h"
#include "engine/model/Session.h"
#include "engine/snapshot/SnapshotBuilder.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace quenlar::engine {

class IDsp;
class PluginHost;

class LiveProcessors {
    // What each processor was made for: its type and the rate it was prepared
    // at. A record whose type or the session rate changed gets a new processor.
    struct Origin {
        std::string type;
        double sampleRate = 0.0;
    };

public:
    using Instances = std::map<std::string, std::shared_ptr<IDsp>>;

    // `host` may be null (no plugin hosting); neither it nor the session is owned.
    LiveProcessors(PluginHost* host, Session& session);
    LiveProcessors(const LiveProcessors&) = delete;
    LiveProcessors& operator=(const LiveProcessors&) = delete;

    // The plugin host the processors come from; null in a build without
    // plugin hosting. It guards itself with its own mutex.
    PluginHost* pluginHost() const { return host; }

    // A prepared processor for an insert or instrument record: built-in types
    // from the factory, "plugin:" types from the plugin host (with the record's
    // stored state restored; an offline build asks for instances of its own),
    // prepared at the session rate for blocks of up to 8192. Empty with only the
    // message set in `error` when nothing can be made; each caller decides how
    // to report it. Bypass and parameters are left to the caller.
    std::shared_ptr<IDsp> create(const InsertRecord& record, std::string& error, bool offline = false) const;
    // The live processor of a record, made or re-made when missing or no longer
    // matching the record's type or the session rate; bypass and changed
    // parameters applied. Empty while its plugin loads in the background, or
    // when nothing can be made.
    std::shared_ptr<IDsp> live(const InsertRecord& record);
    // For fresh graphs (offline jobs): a new instance with the record's bypass
    // and parameters applied, then reset, kept by nobody but the graph. Out of
    // process, where each such plugin starts a host of its own, the session's
    // plugin inserts are made side by side before it returns. A plugin the
    // session shows missing is left out (see leftOut); one that was there but
    // does not load comes back as a failed stand-in.
    ProcessorFactory freshFactory() const;
    // The live processor under `key`; empty when there is none. Makes nothing.
    std::shared_ptr<IDsp> find(const std::string& key) const;
    const Instances& instances() const { return instances_; }
    // The state live graphs share, which publication hands to every live build.
    LiveGraphState& graphState() { return graph_; }

    // A processor a command made, adopted under `key` as made for `type` at the session rate.
    void adopt(const std::string& key, std::shared_ptr<IDsp> processor, const std::string& type);
    // Forgets the processor under `key`, what was applied to it and a failed load.
    void drop(const std::string& key);
    // A command set a parameter straight on the processor under `key`: the
    // record of applied values follows, so a later build that finds the record
    // holding another value sets it again.
    void noteAppliedParam(const std::string& key, const std::string& name, const nlohmann::json& value);
    // A command gave the processor under `key` a state (a preset), which it
    // reports as `reported`: the record holds that state now.
    void noteStateGiven(const std::string& key, const std::string& state, const nlohmann::json& reported);
    // The settings a hosted plugin's record gives it (`params` over its
    // state's values, or its defaults), as its processor holds them; the
    // record's `params` for any other record, and for one with no processor yet.
    nlohmann::json settings(const InsertRecord& record) const;
    // Automation: the settings the lanes of the graph just published drive, by
    // processor. A setting no lane drives any more goes back to its record's
    // value (the owner's) once no older graph can play: at once when
    // `settled`, else at settleAutomation.
    void automationPublished(const GraphSnapshot& graph, bool settled);
    // Whether a setting a lane left waits for older graphs to go.
    bool automationOwed() const { return automationOwed_; }
    // No graph but the published one can play: every setting no lane of it
    // drives is put back where its record says.
    void settleAutomation();
    // `reported`, what the processor of `record` reports, with the owner's
    // value of each setting a lane drives (not the lane's value of the moment).
    void showOwned(const InsertRecord& record, nlohmann::json& reported) const;
    // Whether `processor`, the live one of `record`, holds in its state a
    // lane's value of a setting whose record value is unknown (HeldSettings::stateHidden).
    bool laneHidesState(const InsertRecord& record, const IDsp& processor) const;
    // Drops the processors (and their applied parameters) of gone records and
    // all made at another rate than the session's, and the ramps and suspend
    // states of gone owners. Graphs still holding a processor keep it alive.
    void prune();

    // Latency of the processor under `key`; 0 when there is none.
    int latency(const std::string& key) const;
    // Whether an insert (or an instrument, by its key) is missing: its load
    // failed (the record's flag, a failed instrument) or its live hosted
    // plugin can no longer process. The one answer live playback, a fresh
    // graph and both state views give.
    bool insertMissing(const InsertRecord& insert) const;
    // Whether the processor under `key` is a hosted plugin that can no longer
    // process (its sandbox host ended, or the instance was given up).
    bool hostedEnded(const std::string& key) const;
    // Drops every hosted plugin processor that can no longer process, so the
    // next graph makes a fresh instance (in a new host) from its record, with
    // the record's state and parameters; whether there was one.
    bool replaceEnded();
    // What the session state shows as the instrument's load error: the text of
    // its failed load or of its ended host; empty otherwise.
    std::string instrumentLoadError(const std::string& key) const;
    // Summed latency of a track's live non-bypassed inserts, its instrument and
    // the non-bypassed inserts of the buses on its output route.
    std::int64_t pathLatency(const TrackRecord& track) const;
    // Copies the current states of live hosted plugins into the records, and
    // what an insert's plugin reports of its settings into the insert's parameters.
    void captureStates();

    // Background plugin loads.
    // A load for the key is queued, running or waiting for adoption.
    bool loading(const std::string& key) const { return loads_.pending.contains(key); }
    // The instrument under `key` failed its last load (it waits for a scan).
    bool instrumentFailed(const std::string& key) const { return loads_.failedInstruments.contains(key); }
    // Forgets which instruments failed to load; whether any had.
    bool forgetFailedInstruments();
    // Makes queued and pending loads stale; their results are discarded.
    void invalidateLoads() { loads_.invalidateLocked(); }
    // Main thread, without the core mutex: the loads finished since the last call.
    std::vector<PluginLoadResult> takeLoadResults() { return loads_.takeResults(); }
    // Holds each arrived load until its maker's last queued load is back (or
    // 10 seconds passed) and installs what is ready into its record. Processors
    // nobody installs go to `release`, for the caller to let go after the core
    // mutex. True when anything was installed (the session changed).
    bool adoptLoads(std::vector<PluginLoadResult>& arrived, std::vector<std::shared_ptr<IDsp>>& release);
    // Main thread, without the core mutex: ends the loader threads (see PluginLoadQueue::stop).
    void stopLoads() { loads_.stop(); }

    // What a session replacement puts back when it fails half-way.
    struct Saved {
        Instances instances;
        std::map<std::string, Origin> origins;
        std::set<std::string> failedInstruments;
    };
    Saved save() const;
    // Loads made stale meanwhile stay stale.
    void restore(Saved saved);

private:
    // Out-of-process plugin inserts of the session, made a few at a time on threads of their own.
    void makeSideBySide(std::map<const InsertRecord*, std::shared_ptr<IDsp>>& made) const;
    // Whether a fresh graph leaves the record's plugin out, made or not: it is
    // missing (see insertMissing) or unknown to the database, as the session
    // state shows it, so no job plays what live playback does not.
    bool leftOut(const InsertRecord& record) const;
    // What a fresh graph gets for a record whose processor could not be made:
    // nothing when it is left out, else a stand-in whose failure fails the job.
    std::shared_ptr<IDsp> failedLoad(const InsertRecord& record) const;

    friend struct EngineCoreTestAccess; // unit tests place processors and loads directly

    // The record's bypass, then its state and settings where the processor
    // holds others; false when it cannot be put there (see HeldSettings::apply).
    bool applyRecord(const InsertRecord& record, IDsp& dsp);
    // Forgets the processor under `key` and what it holds (a failed load stays known).
    void forget(const std::string& key);
    // Installs one finished load into its record.
    void adoptLoad(PluginLoadResult& result, std::vector<std::shared_ptr<IDsp>>& release);
    InsertRecord* findInsert(const std::string& id);

    PluginHost* host;       // not owned; may be null
    Session& session; // the owner's; adoption marks inserts missing or loaded

    // Members in this order: the loaders (stopped by the owner before it goes)
    // are gone before the processors they hand over.
    Instances instances_;
    // What each processor holds of its record's state and settings, by key
    // (mutable: showing the settings reads a state's values once they can be read).
    mutable std::map<std::string, HeldSettings> held_;
    std::map<std::string, std::string> instrumentErrors_; // the error of each instrument's failed load
    std::map<std::string, Origin> origins_;
    // The settings the lanes of the published graph drive, by processor key.
    std::map<std::string, std::set<std::string>> laneDriven_;
    bool automationOwed_ = false;
    LiveGraphState graph_;
    // Pending keys, held results and failed instruments (core mutex); the job
    // queue and its loader threads (their own mutexes).
    PluginLoadQueue loads_;
};

} // namespace quenlar::engine
