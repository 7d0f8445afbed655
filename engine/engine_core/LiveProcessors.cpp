#include "engine/engine_core/LiveProcessors.h"

#include "bridge/ErrorCodes.h"
#include "bridge/Log.h"
#include "engine/dsp/DspFactory.h"
#include "engine/dsp/IDsp.h"
#include "engine/plugin_host/FailedPluginDsp.h"
#include "engine/plugin_host/HostedPluginDsp.h"
#include "engine/plugin_host/PluginHost.h"
#include "engine/plugin_host/PluginHostMessages.h"
#include "engine/plugin_sandbox/HostProgram.h"
#include "engine/render/AutomationCurve.h"
#include "engine/render/GraphSnapshot.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

namespace quenlar::engine {
namespace {

constexpr int kMaxBlock = 8192;
// Out-of-process instances a fresh graph makes at once.
constexpr std::size_t kSideBySide = 8;
constexpr auto kGroupWait = std::chrono::seconds(10);
const std::string kMasterId = "master";
const std::string kInstrumentSuffix = ":instrument";

bool isPluginType(const std::string& type) { return type.rfind("plugin:", 0) == 0; }

bool isInstrumentKey(const std::string& key) {
    return key.size() > kInstrumentSuffix.size() &&
           key.compare(key.size() - kInstrumentSuffix.size(), kInstrumentSuffix.size(), kInstrumentSuffix) == 0;
}

} // namespace

LiveProcessors::LiveProcessors(PluginHost* host, Session& session) : host(host), session(session), loads_(host) {}

std::shared_ptr<IDsp> LiveProcessors::create(const InsertRecord& record, std::string& error, bool offline) const {
    std::shared_ptr<IDsp> dsp;
    if (isPluginType(record.type)) {
        if (host == nullptr) {
            error = errors::msg::kPluginHostingUnavailable;
            return nullptr;
        }
        // Offline builds ask for instances of their own.
        dsp = host->instantiate(record.type.substr(7), error, offline);
        if (!dsp)
            return nullptr;
    } else {
        dsp = createDsp(record.type);
        if (!dsp) {
            error = errors::msg::kUnknownProcessorType + record.type;
            return nullptr;
        }
    }
    dsp->prepare(session.sampleRate, kMaxBlock);
    // Only hosted plugins keep a state; built-in processors ignore the blob. A
    // plugin that could not be given its state would play another sound than
    // the record's: it is not made.
    if (!record.stateBlob.empty())
        if (auto* hosted = dynamic_cast<HostedPluginDsp*>(dsp.get());
            hosted != nullptr && !hosted->setStateBase64(record.stateBlob)) {
            error = stateNotTakenError(record.stateBlob, record.type);
            return nullptr;
        }
    return dsp;
}

std::shared_ptr<IDsp> LiveProcessors::live(const InsertRecord& record) {
    const std::string& key = record.id;
    auto it = instances_.find(key);
    if (it != instances_.end()) {
        // A key can outlive what its processor was made for: an undo may give an
        // instrument track another instrument type, and a rate change leaves the
        // processor prepared for the old rate. Either way it is made anew.
        const auto origin = origins_.find(key);
        if (origin != origins_.end() &&
            (origin->second.type != record.type || origin->second.sampleRate != session.sampleRate)) {
            forget(key);
            it = instances_.end();
        } else if (applyRecord(record, *it->second)) {
            return it->second;
        } else {
            // It cannot be put where the record says (back to defaults it was
            // never seen at): a new one is made from the record.
            forget(key);
            it = instances_.end();
        }
    }

    // Plugins load in the background and join a later graph; a record whose
    // load failed waits for a scan (or a new record).
    if (isPluginType(record.type) && asyncPluginLoadsEnabled()) {
        if (!record.missing && !loads_.failedInstruments.contains(key))
            loads_.enqueueLocked(key, record.type, record.stateBlob, session.sampleRate);
        return nullptr;
    }
    std::string error;
    std::shared_ptr<IDsp> dsp = create(record, error);
    // An insert whose plugin is not made says why, as a background load does.
    if (isPluginType(record.type))
        if (InsertRecord* insert = findInsert(key); insert != nullptr)
            insert->loadError = dsp ? std::string() : error;
    if (!dsp)
        return nullptr;
    it = instances_.insert_or_assign(key, std::move(dsp)).first;
    origins_[key] = Origin{record.type, session.sampleRate};
    held_.erase(key);
    applyRecord(record, *it->second);
    // A new processor starts at its stored parameters, not gliding from its
    // defaults: nothing plays it yet, so its smoothing state can be reset here.
    it->second->reset();
    return it->second;
}

bool LiveProcessors::applyRecord(const InsertRecord& record, IDsp& dsp) {
    dsp.bypassed.store(record.bypassed);
    auto held = held_.find(record.id);
    // A processor new to this bookkeeping was made from the record's state
    // (restored when it was made) and is asked once what it holds.
    if (held == held_.end())
        held = held_.emplace(record.id, HeldSettings(record.stateBlob, dsp.params())).first;
    return held->second.apply(record, dsp);
}

ProcessorFactory LiveProcessors::freshFactory() const {
    auto early = std::make_shared<std::map<const InsertRecord*, std::shared_ptr<IDsp>>>();
    if (host != nullptr && pluginSandboxEnabled())
        makeSideBySide(*early);
    return [this, early](const InsertRecord& record) -> std::shared_ptr<IDsp> {
        // A plugin already missing plays in no graph, a job's included.
        if (leftOut(record))
            return nullptr;
        std::shared_ptr<IDsp> dsp;
        if (const auto made = early->find(&record); made != early->end()) {
            dsp = std::move(made->second);
            early->erase(made);
        } else {
            std::string error;
            dsp = create(record, error, true);
        }
        if (!dsp)
            return failedLoad(record);
        dsp->bypassed.store(record.bypassed);
        // Made from the record's state, and put where the record says as a live one is.
        HeldSettings(record.stateBlob, dsp->params()).apply(record, *dsp);
        dsp->reset();
        return dsp;
    };
}

bool LiveProcessors::leftOut(const InsertRecord& record) const {
    if (!isPluginType(record.type) || host == nullptr)
        return false;
    return insertMissing(record) || host->descriptionJson(record.type.substr(7)).is_null();
}

std::shared_ptr<IDsp> LiveProcessors::failedLoad(const InsertRecord& record) const {
    // One that was there and did not load now fails the job.
    if (!isPluginType(record.type) || host == nullptr || leftOut(record))
        return nullptr;
    return std::make_shared<FailedPluginDsp>(record.type.substr(7), plugin_host_msg::kFailedLoad);
}

void LiveProcessors::makeSideBySide(std::map<const InsertRecord*, std::shared_ptr<IDsp>>& made) const {
    std::vector<const InsertRecord*> records;
    const auto collect = [&](const std::vector<InsertRecord>& inserts) {
        for (const InsertRecord& insert : inserts)
            if (isPluginType(insert.type) && !leftOut(insert))
                records.push_back(&insert);
    };
    for (const TrackRecord& track : session.tracks)
        collect(track.inserts);
    for (const BusRecord& bus : session.buses)
        collect(bus.inserts);
    collect(session.masterInserts);
    if (records.size() < 2)
        return;
    // Each instance waits mostly for its host to start and load the plugin.
    std::vector<std::shared_ptr<IDsp>> out(records.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> makers(std::min(records.size(), kSideBySide));
    for (std::thread& maker : makers)
        maker = std::thread([&] {
            for (std::size_t i = next++; i < records.size(); i = next++) {
                std::string error;
                out[i] = create(*records[i], error, true);
            }
        });
    for (std::thread& maker : makers)
        maker.join();
    for (std::size_t i = 0; i < records.size(); ++i)
        made.emplace(records[i], std::move(out[i]));
}

std::shared_ptr<IDsp> LiveProcessors::find(const std::string& key) const {
    const auto it = instances_.find(key);
    return it == instances_.end() ? nullptr : it->second;
}

void LiveProcessors::adopt(const std::string& key, std::shared_ptr<IDsp> processor, const std::string& type) {
    instances_[key] = std::move(processor);
    origins_[key] = Origin{type, session.sampleRate};
    // Made from the record: the next graph asks it what it holds.
    held_.erase(key);
}

void LiveProcessors::forget(const std::string& key) {
    instances_.erase(key);
    origins_.erase(key);
    held_.erase(key);
}

void LiveProcessors::drop(const std::string& key) {
    forget(key);
    loads_.failedInstruments.erase(key);
}

void LiveProcessors::noteAppliedParam(const std::string& key, const std::string& name, const json& value) {
    // Only a processor already asked what it holds: a new one is asked on its first graph.
    if (const auto held = held_.find(key); held != held_.end())
        held->second.noteSet(name, value);
}

void LiveProcessors::noteStateGiven(const std::string& key, const std::string& state, const json& reported) {
    const auto held = held_.find(key);
    const auto processor = instances_.find(key);
    if (held != held_.end() && processor != instances_.end() && processor->second)
        held->second.noteState(state, reported, *processor->second);
}

json LiveProcessors::settings(const InsertRecord& record) const {
    const auto held = held_.find(record.id);
    if (!isPluginType(record.type) || held == held_.end())
        return record.params;
    const auto processor = instances_.find(record.id);
    if (processor == instances_.end() || !processor->second)
        return record.params;
    return held->second.settings(record.params, *processor->second);
}

void LiveProcessors::automationPublished(const GraphSnapshot& graph, bool settled) {
    std::map<const IDsp*, const std::string*> keys;
    for (const auto& [key, processor] : instances_)
        keys.emplace(processor.get(), &key);
    laneDriven_.clear();
    for (const InsertParamAutomation& lane : graph.insertAutomation) {
        if (!lane.processor || !lane.curve || lane.curve->points.empty())
            continue;
        const auto key = keys.find(lane.processor.get());
        const auto held = key == keys.end() ? held_.end() : held_.find(*key->second);
        if (held == held_.end())
            continue;
        // The owner knows a plugin's settings by their keys; a lane may name one by its display name.
        std::string name = lane.param;
        if (const auto* hosted = dynamic_cast<const HostedPluginDsp*>(lane.processor.get()))
            name = hosted->storedSettingKey(lane.param);
        if (name.empty())
            continue;
        held->second.automate(name);
        laneDriven_[*key->second].insert(name);
    }
    automationOwed_ = true;
    if (settled)
        settleAutomation();
}

void LiveProcessors::settleAutomation() {
    automationOwed_ = false;
    static const std::set<std::string> none;
    for (auto& [key, held] : held_) {
        if (held.automated().empty())
            continue;
        const auto driven = laneDriven_.find(key);
        if (!held.release(driven == laneDriven_.end() ? none : driven->second))
            continue;
        // Through the same delivery as an edit's change, from this thread.
        const InsertRecord* record = findInsert(key);
        const auto processor = instances_.find(key);
        if (record != nullptr && processor != instances_.end())
            held.apply(*record, *processor->second);
    }
}

void LiveProcessors::showOwned(const InsertRecord& record, json& reported) const {
    const auto held = held_.find(record.id);
    const auto processor = instances_.find(record.id);
    if (held != held_.end() && processor != instances_.end())
        held->second.showOwned(record.params, *processor->second, reported);
}

bool LiveProcessors::laneHidesState(const InsertRecord& record, const IDsp& processor) const {
    const auto held = held_.find(record.id);
    return held != held_.end() && held->second.stateHidden(record.params, processor);
}

void LiveProcessors::prune() {
    std::set<std::string> keys;
    const auto collect = [&](const std::vector<InsertRecord>& inserts) {
        for (const InsertRecord& insert : inserts)
            keys.insert(insert.id);
    };
    std::set<std::string> owners{kMasterId};
    for (const TrackRecord& track : session.tracks) {
        collect(track.inserts);
        if (!track.instrument.empty())
            keys.insert(track.id + kInstrumentSuffix);
        owners.insert(track.id);
    }
    for (const BusRecord& bus : session.buses) {
        collect(bus.inserts);
        owners.insert(bus.id);
    }
    collect(session.masterInserts);

    // Dropping this bookkeeping's reference only: graphs still holding a processor keep it alive.
    std::erase_if(instances_, [&](const auto& entry) {
        const auto origin = origins_.find(entry.first);
        return !keys.contains(entry.first) ||
               (origin != origins_.end() && origin->second.sampleRate != session.sampleRate);
    });
    std::erase_if(origins_, [&](const auto& entry) { return !instances_.contains(entry.first); });
    std::erase_if(held_, [&](const auto& entry) { return !instances_.contains(entry.first); });
    std::erase_if(graph_.faderRamps, [&](const auto& entry) { return !owners.contains(entry.first); });
    std::erase_if(graph_.suspendStates, [&](const auto& entry) { return !owners.contains(entry.first); });
}

int LiveProcessors::latency(const std::string& key) const {
    const auto it = instances_.find(key);
    if (it == instances_.end() || !it->second)
        return 0;
    return it->second->latencySamples();
}

bool LiveProcessors::insertMissing(const InsertRecord& insert) const {
    const bool failed = isInstrumentKey(insert.id) ? loads_.failedInstruments.contains(insert.id) : insert.missing;
    return failed || hostedEnded(insert.id);
}

bool LiveProcessors::hostedEnded(const std::string& key) const {
    // A sandboxed plugin given up, or whose host ended, can no longer process;
    // built-in processors are never tested.
    const auto it = instances_.find(key);
    const auto* hosted = it == instances_.end() ? nullptr : dynamic_cast<const HostedPluginDsp*>(it->second.get());
    return hosted != nullptr && !hosted->alive();
}

bool LiveProcessors::replaceEnded() {
    std::vector<std::string> ended;
    for (const auto& [key, processor] : instances_)
        if (hostedEnded(key))
            ended.push_back(key);
    for (const std::string& key : ended)
        drop(key);
    return !ended.empty();
}

std::string LiveProcessors::instrumentLoadError(const std::string& key) const {
    if (hostedEnded(key))
        return plugin_host_msg::kHostEnded;
    const auto it = instrumentErrors_.find(key);
    return it != instrumentErrors_.end() && loads_.failedInstruments.contains(key) ? it->second : std::string();
}

std::int64_t LiveProcessors::pathLatency(const TrackRecord& track) const {
    std::int64_t sum = 0;
    for (const InsertRecord& insert : track.inserts)
        if (!insert.bypassed)
            sum += latency(insert.id);
    sum += latency(track.id + kInstrumentSuffix); // instruments have no bypass
    // Follow the main output through buses; at most one more bus visit than
    // there are buses, so a routing cycle in stored data ends. The master chain
    // and sends never count.
    std::string target = track.output;
    std::size_t hops = 0;
    while (!target.empty() && hops <= session.buses.size()) {
        const BusRecord* bus = nullptr;
        for (const BusRecord& candidate : session.buses)
            if (candidate.id == target) {
                bus = &candidate;
                break;
            }
        if (bus == nullptr)
            break; // a hardware pair, or an id that names no bus
        for (const InsertRecord& insert : bus->inserts)
            if (!insert.bypassed)
                sum += latency(insert.id);
        target = bus->output;
        ++hops;
    }
    return sum;
}

void LiveProcessors::captureStates() {
    // Only live hosted plugins hold a state beyond their parameters; built-in
    // processors and plugins missing or still loading keep the stored text.
    // An insert's settings follow the state taken with it (its editor or a
    // program change may have set them), so that its state and its settings agree.
    const auto capture = [this](const std::string& key, std::string& into, json* params) {
        const auto it = instances_.find(key);
        if (it == instances_.end())
            return;
        const auto* hosted = dynamic_cast<const HostedPluginDsp*>(it->second.get());
        if (hosted == nullptr)
            return;
        // Its state holds a lane's value of a setting the record's state gives
        // and nothing else knows: the record's state and settings stand.
        if (const auto held = held_.find(key); params != nullptr && held != held_.end() &&
                                               held->second.stateHidden(*params, *it->second))
            return;
        into = hosted->getStateBase64();
        json reported;
        if (params != nullptr && hosted->alive()) {
            reported = hosted->params();
            // A setting a lane drives keeps the record's value: the lane's is the lane's.
            json owned = reported;
            if (const auto held = held_.find(key); held != held_.end())
                held->second.showOwned(*params, *it->second, owned);
            *params = std::move(owned);
        }
        noteStateGiven(key, into, reported);
    };
    for (TrackRecord& track : session.tracks) {
        for (InsertRecord& insert : track.inserts)
            capture(insert.id, insert.stateBlob, &insert.params);
        capture(track.id + kInstrumentSuffix, track.instrumentState, nullptr);
    }
    for (BusRecord& bus : session.buses)
        for (InsertRecord& insert : bus.inserts)
            capture(insert.id, insert.stateBlob, &insert.params);
    for (InsertRecord& insert : session.masterInserts)
        capture(insert.id, insert.stateBlob, &insert.params);
}

bool LiveProcessors::forgetFailedInstruments() {
    const bool had = !loads_.failedInstruments.empty();
    loads_.failedInstruments.clear();
    return had;
}

bool LiveProcessors::adoptLoads(std::vector<PluginLoadResult>& arrived,
                                std::vector<std::shared_ptr<IDsp>>& release) {
    if (arrived.empty() && loads_.held.empty())
        return false;
    const auto now = std::chrono::steady_clock::now();
    for (PluginLoadResult& result : arrived) {
        if (result.job.generation != loads_.generation()) {
            if (result.dsp)
                release.push_back(std::move(result.dsp));
            continue;
        }
        const auto group = loads_.pendingPerGroup.find(result.job.groupKey);
        if (group != loads_.pendingPerGroup.end() && --group->second <= 0)
            loads_.pendingPerGroup.erase(group);
        loads_.held.push_back(HeldPluginLoad{std::move(result), now + kGroupWait});
    }

    bool adopted = false;
    std::vector<HeldPluginLoad> waiting;
    for (HeldPluginLoad& entry : loads_.held) {
        if (loads_.pendingPerGroup.contains(entry.result.job.groupKey) && now < entry.deadline) {
            waiting.push_back(std::move(entry));
            continue;
        }
        adoptLoad(entry.result, release);
        adopted = true;
    }
    loads_.held = std::move(waiting);
    return adopted;
}

void LiveProcessors::adoptLoad(PluginLoadResult& result, std::vector<std::shared_ptr<IDsp>>& release) {
    const PluginLoadJob& job = result.job;
    loads_.pending.erase(job.key);
    bool adopted = false;
    if (isInstrumentKey(job.key)) {
        const TrackRecord* track = findTrack(session, job.key.substr(0, job.key.size() - kInstrumentSuffix.size()));
        adopted = track != nullptr && track->instrument == job.type;
        if (adopted && !result.dsp) {
            loads_.failedInstruments.insert(job.key);
            instrumentErrors_[job.key] = result.error;
        }
    } else if (InsertRecord* insert = findInsert(job.key); insert != nullptr && insert->type == job.type) {
        adopted = true;
        insert->missing = !result.dsp;
        insert->loadError = result.dsp ? std::string() : result.error;
    }

    if (result.dsp && adopted) {
        // A processor held before is let go; the next graph applies the record's parameters.
        if (auto old = instances_.find(job.key); old != instances_.end())
            release.push_back(std::move(old->second));
        // Made from the job's state, which the record may have left since:
        // the next graph puts it where the record says.
        held_.insert_or_assign(job.key, HeldSettings(job.state, result.dsp->params()));
        instances_[job.key] = std::move(result.dsp);
        origins_[job.key] = Origin{job.type, job.sampleRate};
        loads_.failedInstruments.erase(job.key);
    } else if (result.dsp) {
        release.push_back(std::move(result.dsp));
    } else if (!result.error.empty()) {
        bridge::writeLogLine("engine.plugins", "error",
                             "Background plugin load failed for " + job.type + ": " + result.error);
    }
}

InsertRecord* LiveProcessors::findInsert(const std::string& id) {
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

LiveProcessors::Saved LiveProcessors::save() const {
    return Saved{instances_, origins_, loads_.failedInstruments};
}

void LiveProcessors::restore(Saved saved) {
    instances_ = std::move(saved.instances);
    origins_ = std::move(saved.origins);
    loads_.failedInstruments = std::move(saved.failedInstruments);
}

} // namespace quenlar::engine
