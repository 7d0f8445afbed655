// EngineCore: adopting background plugin loads. The loads themselves run on
// the loader threads of pluginLoads (PluginLoadQueue); the main loop collects
// what came back, holds each maker's plugins until that maker's last queued
// load is back (or 10 seconds passed), and installs them with one publication.

#include "engine/engine_core/EngineCore.h"

#include "bridge/Log.h"
#include "engine/dsp/IDsp.h"

#include <chrono>

namespace quenlar::engine {
namespace {

constexpr auto kGroupWait = std::chrono::seconds(10);
const std::string kInstrumentSuffix = ":instrument";

bool isInstrumentKey(const std::string& key) {
    return key.size() > kInstrumentSuffix.size() &&
           key.compare(key.size() - kInstrumentSuffix.size(), kInstrumentSuffix.size(), kInstrumentSuffix) == 0;
}

InsertRecord* findInsertRecord(Session& session, const std::string& id) {
    for (TrackRecord& track : session.tracks)
        for (InsertRecord& insert : track.inserts)
            if (insert.id == id)
                return &insert;
    for (BusRecord& bus : session.buses)
        for (InsertRecord& insert : bus.inserts)
            if (insert.id == id)
                return &insert;
    for (InsertRecord& insert : session.masterInserts)
        if (insert.id == id)
            return &insert;
    return nullptr;
}

} // namespace

void EngineCore::invalidatePluginLoadsLocked() { pluginLoads.invalidateLocked(); }

void EngineCore::drainPluginLoads() {
    std::vector<PluginLoadResult> arrived = pluginLoads.takeResults();
    // Processors nobody installs are destroyed after the core mutex is released.
    std::vector<std::shared_ptr<IDsp>> release;
    {
        std::lock_guard lock(coreMutex);
        if (arrived.empty() && pluginLoads.held.empty())
            return;
        const auto now = std::chrono::steady_clock::now();
        for (PluginLoadResult& result : arrived) {
            if (result.job.generation != pluginLoads.generation()) {
                if (result.dsp)
                    release.push_back(std::move(result.dsp));
                continue;
            }
            const auto group = pluginLoads.pendingPerGroup.find(result.job.groupKey);
            if (group != pluginLoads.pendingPerGroup.end() && --group->second <= 0)
                pluginLoads.pendingPerGroup.erase(group);
            pluginLoads.held.push_back(HeldPluginLoad{std::move(result), now + kGroupWait});
        }

        bool adopted = false;
        std::vector<HeldPluginLoad> waiting;
        for (HeldPluginLoad& entry : pluginLoads.held) {
            if (pluginLoads.pendingPerGroup.contains(entry.result.job.groupKey) && now < entry.deadline) {
                waiting.push_back(std::move(entry));
                continue;
            }
            adoptPluginLoadLocked(entry.result, release);
            adopted = true;
        }
        pluginLoads.held = std::move(waiting);
        if (adopted) {
            markDirty();
            publishSnapshot();
        }
    }
    release.clear();
}

void EngineCore::adoptPluginLoadLocked(PluginLoadResult& result, std::vector<std::shared_ptr<IDsp>>& release) {
    const PluginLoadJob& job = result.job;
    pluginLoads.pending.erase(job.key);
    bool adopted = false;
    if (isInstrumentKey(job.key)) {
        const TrackRecord* track = findTrack(session, job.key.substr(0, job.key.size() - kInstrumentSuffix.size()));
        adopted = track != nullptr && track->instrument == job.type;
        if (adopted && !result.dsp)
            pluginLoads.failedInstruments.insert(job.key);
    } else if (InsertRecord* insert = findInsertRecord(session, job.key); insert != nullptr && insert->type == job.type) {
        adopted = true;
        insert->missing = !result.dsp;
        insert->loadError = result.dsp ? std::string() : result.error;
    }

    if (result.dsp && adopted) {
        // A processor held before is let go; the next graph applies the record's parameters.
        if (auto old = liveInstances.find(job.key); old != liveInstances.end())
            release.push_back(std::move(old->second));
        liveInstances[job.key] = std::move(result.dsp);
        liveInstanceOrigins[job.key] = LiveInstanceOrigin{job.type, job.sampleRate};
        appliedParams.erase(job.key);
        pluginLoads.failedInstruments.erase(job.key);
    } else if (result.dsp) {
        release.push_back(std::move(result.dsp));
    } else if (!result.error.empty()) {
        bridge::writeLogLine("engine.plugins", "error",
                             "Background plugin load failed for " + job.type + ": " + result.error);
    }
}

} // namespace quenlar::engine
