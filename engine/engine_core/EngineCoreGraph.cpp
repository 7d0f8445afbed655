// EngineCore: the playback graph. Building snapshots from the records, the live
// and fresh processor instances, and publication to the block path. Everything
// here runs on the main thread with coreMutex held, except blocksStopped.
#include "engine/engine_core/EngineCore.h"

#include "bridge/ErrorCodes.h"
#include "engine/dsp/DspFactory.h"
#include "engine/dsp/IDsp.h"
#include "engine/model/AudioAsset.h"
#include "engine/plugin_host/HostedPluginDsp.h"
#include "engine/plugin_host/PluginHost.h"
#include "engine/render/AutomationCurve.h"
#include "engine/render/ChainSuspendState.h"
#include "engine/render/FaderRamp.h"
#include "engine/render/GraphSnapshot.h"
#include "engine/render/HardwareOutputName.h"
#include "engine/render/MixScratch.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <unordered_map>

namespace quenlar::engine {

namespace {

constexpr int kMaxBlock = 8192;
constexpr int kAutomationModeOff = 2;
const std::string kMasterId = "master";

// QUENLAR_CHAIN_SUSPEND_MS, read once per process at the first live build:
// 1000 when unset; text that does not begin with a number gives 0.
std::int64_t chainSuspendMs() {
    static const std::int64_t ms = [] {
        const char* text = std::getenv("QUENLAR_CHAIN_SUSPEND_MS");
        return text == nullptr ? std::int64_t{1000} : static_cast<std::int64_t>(std::strtoll(text, nullptr, 10));
    }();
    return ms;
}

std::uint8_t fadeCurve(const std::string& shape) {
    if (shape == "equalPower")
        return 1;
    if (shape == "sCurve")
        return 2;
    return 0;
}

bool overlaps(std::int64_t start, std::int64_t length, std::int64_t punchIn, std::int64_t punchOut) {
    return start < punchOut && start + length > punchIn;
}

// Applies every numeric member of a params object, in key order.
void applyAllParams(IDsp& dsp, const json& params) {
    if (!params.is_object())
        return;
    for (const auto& [name, value] : params.items())
        if (value.is_number())
            dsp.setParam(name, value.get<float>());
}

int enabledLatency(const std::vector<std::shared_ptr<IDsp>>& chain) {
    int sum = 0;
    for (const auto& dsp : chain)
        if (!dsp->bypassed.load())
            sum += dsp->latencySamples();
    return sum;
}

} // namespace

void EngineCore::blocksStopped() noexcept { graphHolder.withdrawMark(); }

std::shared_ptr<IDsp> EngineCore::createInstanceForRecord(const InsertRecord& record, std::string& error) const {
    std::shared_ptr<IDsp> dsp;
    if (record.type.rfind("plugin:", 0) == 0) {
        if (pluginHost == nullptr) {
            error = errors::msg::kPluginHostingUnavailable;
            return nullptr;
        }
        // Offline builds ask for instances of their own (freshBuild keeps the mode of the last build).
        dsp = pluginHost->instantiate(record.type.substr(7), error, freshBuild);
        if (!dsp)
            return nullptr;
    } else {
        dsp = createDsp(record.type);
        if (!dsp) {
            error = errors::msg::kUnknownProcessorType + record.type;
            return nullptr;
        }
    }
    dsp->prepare(sampleRate, kMaxBlock);
    // Only hosted plugins keep a state; built-in processors ignore the blob.
    if (!record.stateBlob.empty())
        if (auto* hosted = dynamic_cast<HostedPluginDsp*>(dsp.get()))
            hosted->setStateBase64(record.stateBlob);
    return dsp;
}

std::shared_ptr<IDsp> EngineCore::liveInstance(InsertRecord& record) {
    const std::string& key = record.id;
    auto it = liveInstances.find(key);
    if (it != liveInstances.end()) {
        // A key can outlive what its processor was made for: an undo may give an
        // instrument track another instrument type, and a rate change leaves the
        // processor prepared for the old rate. Either way it is made anew.
        const auto origin = liveInstanceOrigins.find(key);
        if (origin != liveInstanceOrigins.end() &&
            (origin->second.type != record.type || origin->second.sampleRate != sampleRate)) {
            liveInstances.erase(it);
            liveInstanceOrigins.erase(origin);
            appliedParams.erase(key);
            it = liveInstances.end();
        }
    }

    bool made = false;
    if (it == liveInstances.end()) {
        std::string error;
        std::shared_ptr<IDsp> dsp = createInstanceForRecord(record, error);
        if (!dsp) {
            record.missing = true;
            return nullptr;
        }
        record.missing = false;
        it = liveInstances.insert_or_assign(key, std::move(dsp)).first;
        liveInstanceOrigins[key] = LiveInstanceOrigin{record.type, sampleRate};
        appliedParams.erase(key);
        made = true;
    }
    IDsp& dsp = *it->second;

    dsp.bypassed.store(record.bypassed);
    json& applied = appliedParams[key];
    if (record.params.is_object() && record.params != applied) {
        for (const auto& [name, value] : record.params.items()) {
            if (!value.is_number())
                continue;
            if (applied.is_object()) {
                const auto previous = applied.find(name);
                if (previous != applied.end() && *previous == value)
                    continue;
            }
            dsp.setParam(name, value.get<float>());
        }
        applied = record.params;
    }
    // A new processor starts at its stored parameters, not gliding from its
    // defaults: nothing plays it yet, so its smoothing state can be reset here.
    if (made)
        dsp.reset();
    return it->second;
}

EngineCore::InstanceFactory EngineCore::instanceFactory(bool fresh) {
    if (!fresh)
        return [this](InsertRecord& record) { return liveInstance(record); };
    return [this](InsertRecord& record) -> std::shared_ptr<IDsp> {
        std::string error;
        std::shared_ptr<IDsp> dsp = createInstanceForRecord(record, error);
        if (!dsp)
            return nullptr;
        dsp->bypassed.store(record.bypassed);
        applyAllParams(*dsp, record.params);
        dsp->reset();
        return dsp;
    };
}

std::shared_ptr<GraphSnapshot> EngineCore::buildSnapshotImpl(bool fresh) {
    freshBuild = fresh;
    return buildSnapshotWith(instanceFactory(fresh));
}

std::shared_ptr<FaderRamp> EngineCore::liveFaderRamp(const std::string& ownerId) {
    if (freshBuild)
        return std::make_shared<FaderRamp>();
    auto& ramp = faderRamps[ownerId];
    if (!ramp)
        ramp = std::make_shared<FaderRamp>();
    return ramp;
}

std::shared_ptr<ChainSuspendState> EngineCore::liveSuspendState(const std::string& ownerId) {
    if (freshBuild)
        return nullptr;
    auto& state = suspendStates[ownerId];
    if (!state)
        state = std::make_shared<ChainSuspendState>();
    return state;
}

void EngineCore::ensureMixScratchLocked(std::size_t count) {
    if (mixScratch && mixScratch->slotCount >= count + 1)
        return;
    // A larger scratch replaces the old one; graphs still holding the old one keep it alive.
    mixScratch = std::make_shared<MixScratch>((count + 1) / 64 * 64 + 64);
}

std::shared_ptr<GraphSnapshot> EngineCore::buildSnapshotWith(const InstanceFactory& factory) {
    const bool live = !freshBuild;
    auto snapshot = std::make_shared<GraphSnapshot>();
    GraphSnapshot& g = *snapshot;

    // 1-3: master fader, chain suspension, solo mode.
    g.masterGain = masterGain;
    g.masterRamp = liveFaderRamp(kMasterId);
    if (live) {
        const std::int64_t ms = chainSuspendMs();
        g.chainSuspendSamples = ms < 1 ? 0 : static_cast<std::int64_t>(sampleRate * static_cast<double>(ms) / 1000.0);
        g.masterSuspend = liveSuspendState(kMasterId);
        g.soloMode = soloMode == "sip" ? 0 : soloMode == "afl" ? 1 : 2;
    }

    // 4: track indices by id (the first track of an id wins).
    std::unordered_map<std::string, int> trackIndexById;
    for (std::size_t t = 0; t < tracks.size(); ++t)
        trackIndexById.emplace(tracks[t].id, static_cast<int>(t));
    const auto keySourceIndex = [&](const std::string& source) {
        if (source.empty())
            return -1;
        const auto found = trackIndexById.find(source);
        return found == trackIndexById.end() ? -1 : found->second;
    };

    // 5: bus order. Each bus comes before the buses it feeds (output and sends);
    // ties go to session order, buses on or fed from a cycle come last.
    const int busCount = static_cast<int>(buses.size());
    std::unordered_map<std::string, int> busIndexById;
    for (int b = 0; b < busCount; ++b)
        busIndexById.emplace(buses[static_cast<std::size_t>(b)].id, b);
    std::vector<std::vector<int>> feeds(static_cast<std::size_t>(busCount));
    std::vector<int> incoming(static_cast<std::size_t>(busCount), 0);
    const auto addEdge = [&](int from, const std::string& toId) {
        const auto found = busIndexById.find(toId);
        if (found == busIndexById.end() || found->second == from)
            return;
        feeds[static_cast<std::size_t>(from)].push_back(found->second);
        ++incoming[static_cast<std::size_t>(found->second)];
    };
    for (int b = 0; b < busCount; ++b) {
        const BusRecord& bus = buses[static_cast<std::size_t>(b)];
        addEdge(b, bus.output);
        for (const SendRecord& send : bus.sends)
            addEdge(b, send.busId);
    }
    std::vector<int> busOrder;
    busOrder.reserve(static_cast<std::size_t>(busCount));
    std::set<int> ready;
    for (int b = 0; b < busCount; ++b)
        if (incoming[static_cast<std::size_t>(b)] == 0)
            ready.insert(b);
    while (!ready.empty()) {
        const int b = *ready.begin();
        ready.erase(ready.begin());
        busOrder.push_back(b);
        for (int target : feeds[static_cast<std::size_t>(b)])
            if (--incoming[static_cast<std::size_t>(target)] == 0)
                ready.insert(target);
    }
    for (int b = 0; b < busCount; ++b)
        if (incoming[static_cast<std::size_t>(b)] > 0)
            busOrder.push_back(b);
    std::unordered_map<std::string, int> busPosById;
    for (int pos = 0; pos < busCount; ++pos)
        busPosById.emplace(buses[static_cast<std::size_t>(busOrder[static_cast<std::size_t>(pos)])].id, pos);

    const auto resolveOutput = [&](const std::string& output, std::int32_t& outBus, std::int32_t& hwPair) {
        outBus = -1;
        hwPair = -1;
        const auto found = busPosById.find(output);
        if (found != busPosById.end()) {
            outBus = found->second;
            return;
        }
        const int base = parseHwBase(output);
        if (base >= 0)
            hwPair = base / 2;
    };
    const auto resolveSends = [&](const std::vector<SendRecord>& sends, std::vector<RenderSend>& out) {
        for (const SendRecord& send : sends) {
            const auto found = busPosById.find(send.busId);
            if (found != busPosById.end())
                out.push_back(RenderSend{found->second, send.gain, send.preFader});
        }
    };

    // 6: buses in processing order.
    std::unordered_map<std::string, std::shared_ptr<IDsp>> processorById;
    g.buses.reserve(static_cast<std::size_t>(busCount));
    for (int b : busOrder) {
        BusRecord& record = buses[static_cast<std::size_t>(b)];
        RenderBus& bus = g.buses.emplace_back();
        bus.id = record.id;
        bus.channels = record.channels;
        bus.gain = record.gain;
        bus.pan = record.pan;
        bus.panL = record.panL;
        bus.panR = record.panR;
        bus.mute = record.mute;
        bus.ramp = liveFaderRamp(record.id);
        bus.suspend = liveSuspendState(record.id);
        for (InsertRecord& insert : record.inserts) {
            std::shared_ptr<IDsp> dsp = factory(insert);
            if (!dsp)
                continue;
            processorById[insert.id] = dsp;
            bus.inserts.push_back(std::move(dsp));
            bus.insertKeySources.push_back(keySourceIndex(insert.keySource));
        }
        resolveOutput(record.output, bus.outBus, bus.hwPair);
        resolveSends(record.sends, bus.sends);
    }

    // 7: master chain.
    for (InsertRecord& insert : masterInserts) {
        std::shared_ptr<IDsp> dsp = factory(insert);
        if (!dsp)
            continue;
        processorById[insert.id] = dsp;
        g.masterChain.push_back(std::move(dsp));
    }
    const std::int64_t masterLatency = enabledLatency(g.masterChain);

    // 8: latency from each bus to the master or a hardware pair, last bus first.
    std::vector<std::int64_t> busLatency(static_cast<std::size_t>(busCount), 0);
    std::vector<bool> busEndsAtHardware(static_cast<std::size_t>(busCount), false);
    for (int pos = busCount - 1; pos >= 0; --pos) {
        const RenderBus& bus = g.buses[static_cast<std::size_t>(pos)];
        std::int64_t latency = enabledLatency(bus.inserts);
        bool endsAtHardware = bus.hwPair >= 0;
        if (bus.outBus >= 0) {
            // Only a bus on a cycle can feed one that comes before it (or itself):
            // it takes nothing from it and does not count as ending at hardware.
            const bool later = bus.outBus > pos;
            latency += later ? busLatency[static_cast<std::size_t>(bus.outBus)] : 0;
            endsAtHardware = later && busEndsAtHardware[static_cast<std::size_t>(bus.outBus)];
        }
        busLatency[static_cast<std::size_t>(pos)] = latency;
        busEndsAtHardware[static_cast<std::size_t>(pos)] = endsAtHardware;
    }

    // 9: recording rules: the recorder's audio punch range while it records;
    // MIDI replacement reads the capture's range.
    const bool audioRecording = live && recorder.isActive();
    const std::int64_t audioPunchIn = audioRecording ? recorder.punchInSample() : 0;
    const std::int64_t audioPunchOut = audioRecording ? recorder.punchOutSample() : 0;
    bool midiReplacing = false;
    std::int64_t midiIn = 0;
    std::int64_t midiOut = 0;
    if (live && midiRecording.load(std::memory_order_acquire) && midiMode != "overdub") {
        midiReplacing = true;
        midiIn = midiPunchIn;
        midiOut = midiPunchOut;
    }
    const bool lowLatency = live && lowLatencyMonitor.load();

    // 10: tracks in session order.
    g.tracks.reserve(tracks.size());
    for (TrackRecord& record : tracks) {
        RenderTrack& track = g.tracks.emplace_back();
        track.id = record.id;
        track.channels = record.channels;
        track.gain = record.gain;
        track.pan = record.pan;
        track.panL = record.panL;
        track.panR = record.panR;
        track.mute = record.mute;
        track.solo = record.solo;
        track.ramp = liveFaderRamp(record.id);
        track.suspend = liveSuspendState(record.id);

        if (record.frozen && !record.frozenPath.empty()) {
            // A frozen track plays its render from sample 0, with nothing else.
            const auto cached = assetCache.find(record.frozenPath);
            if (cached != assetCache.end() && cached->second) {
                RenderClip& clip = track.clips.emplace_back();
                clip.asset = cached->second;
                clip.lengthSamples = cached->second->numFrames();
            }
            resolveOutput(record.output, track.outBus, track.hwPair);
            resolveSends(record.sends, track.sends);
            continue;
        }

        const bool dropLatent = lowLatency && record.armed;
        for (InsertRecord& insert : record.inserts) {
            std::shared_ptr<IDsp> dsp = factory(insert);
            if (!dsp || (dropLatent && dsp->latencySamples() >= 1))
                continue;
            processorById[insert.id] = dsp;
            track.inserts.push_back(std::move(dsp));
            track.insertKeySources.push_back(keySourceIndex(insert.keySource));
        }
        if (!record.instrument.empty()) {
            InsertRecord asked;
            asked.id = record.id + ":instrument";
            asked.type = record.instrument;
            asked.stateBlob = record.instrumentState;
            asked.params = record.instrumentParams;
            track.instrument = factory(asked);
        }
        track.midiOut = record.midiOut;

        const bool midiReplaced = midiReplacing && record.armed && !record.instrument.empty();
        for (const ClipRecord& clip : record.clips) {
            if (clip.kind != "midi")
                continue;
            if (midiReplaced && overlaps(clip.timelineStartSample, clip.lengthSamples, midiIn, midiOut))
                continue;
            const std::int64_t start = clip.timelineStartSample;
            const std::int64_t end = start + clip.lengthSamples;
            for (const CcRecord& cc : clip.ccs)
                track.midiEvents.push_back({start + cc.timeSamples, true, static_cast<std::uint8_t>(cc.controller),
                                            static_cast<std::uint8_t>(cc.value), true});
            for (const NoteRecord& note : clip.notes) {
                const std::int64_t on = start + note.startSample;
                track.midiEvents.push_back({on, true, static_cast<std::uint8_t>(note.pitch),
                                            static_cast<std::uint8_t>(note.velocity), false});
                track.midiEvents.push_back(
                    {std::min(on + note.lengthSamples, end), false, static_cast<std::uint8_t>(note.pitch), 0, false});
            }
        }
        std::stable_sort(track.midiEvents.begin(), track.midiEvents.end(), RenderTrack::TimedMidiEvent::before);

        resolveOutput(record.output, track.outBus, track.hwPair);
        if (!dropLatent) {
            std::int64_t latency = enabledLatency(track.inserts);
            if (track.instrument)
                latency += track.instrument->latencySamples();
            bool endsAtHardware = track.hwPair >= 0;
            if (track.outBus >= 0) {
                latency += busLatency[static_cast<std::size_t>(track.outBus)];
                endsAtHardware = busEndsAtHardware[static_cast<std::size_t>(track.outBus)];
            }
            if (!endsAtHardware)
                latency += masterLatency;
            track.readAheadSamples = latency;
        }
        track.liveMidiInput = record.armed && track.instrument != nullptr;
        track.inputChannel = live && record.armed && !track.instrument ? record.inputChannel : -1;
        resolveSends(record.sends, track.sends);

        const bool punchedOut = audioRecording && record.armed && record.instrument.empty();
        for (const ClipRecord& clip : record.clips) {
            if (punchedOut && overlaps(clip.timelineStartSample, clip.lengthSamples, audioPunchIn, audioPunchOut))
                continue;
            RenderClip& out = track.clips.emplace_back();
            out.asset = clip.asset;
            out.timelineStartSample = clip.timelineStartSample;
            out.sourceOffsetSamples = clip.sourceOffsetSamples;
            out.lengthSamples = clip.lengthSamples;
            out.fadeInSamples = clip.fadeInSamples;
            out.fadeOutSamples = clip.fadeOutSamples;
            out.fadeInCurve = fadeCurve(clip.fadeInShape);
            out.fadeOutCurve = fadeCurve(clip.fadeOutShape);
            out.muted = clip.muted;
            out.gain = clip.gain;
        }
    }

    // 11: automation lanes bound to faders and processor parameters.
    for (const LaneRecord& lane : automationLanes) {
        if (!lane.enabled || lane.points.empty())
            continue;
        const auto mode = automationModes.find(lane.ownerId);
        if (mode != automationModes.end() && mode->second == kAutomationModeOff)
            continue;
        auto curve = std::make_shared<const AutomationCurve>(lane.points);
        using FaderCurve = std::shared_ptr<const AutomationCurve>;
        FaderCurve RenderTrack::*trackField = nullptr;
        FaderCurve RenderBus::*busField = nullptr;
        if (lane.param == "gain") {
            trackField = &RenderTrack::gainCurve;
            busField = &RenderBus::gainCurve;
        } else if (lane.param == "pan") {
            trackField = &RenderTrack::panCurve;
            busField = &RenderBus::panCurve;
        } else if (lane.param == "panL") {
            trackField = &RenderTrack::panLCurve;
            busField = &RenderBus::panLCurve;
        } else if (lane.param == "panR") {
            trackField = &RenderTrack::panRCurve;
            busField = &RenderBus::panRCurve;
        }
        if (trackField != nullptr) {
            for (RenderTrack& track : g.tracks)
                if (track.id == lane.ownerId)
                    track.*trackField = curve;
            for (RenderBus& bus : g.buses)
                if (bus.id == lane.ownerId)
                    bus.*busField = curve;
            continue;
        }
        if (lane.param.rfind("insert:", 0) != 0)
            continue;
        const std::string rest = lane.param.substr(7);
        const std::size_t colon = rest.find(':');
        if (colon == std::string::npos)
            continue;
        const auto processor = processorById.find(rest.substr(0, colon));
        if (processor != processorById.end())
            g.insertAutomation.push_back({processor->second, rest.substr(colon + 1), curve});
    }

    // 12: key-input slots, numbered in the order the key sources are met.
    g.keySlots.assign(g.tracks.size(), -1);
    int slots = 0;
    const auto giveSlots = [&](const std::vector<std::int32_t>& sources) {
        for (std::int32_t source : sources)
            if (source >= 0 && g.keySlots[static_cast<std::size_t>(source)] == -1)
                g.keySlots[static_cast<std::size_t>(source)] = slots++;
    };
    for (const RenderTrack& track : g.tracks)
        giveSlots(track.insertKeySources);
    for (const RenderBus& bus : g.buses)
        giveSlots(bus.insertKeySources);
    if (slots > 0) {
        if (live) {
            if (!keyScratch || keyScratch->slotCount < static_cast<std::size_t>(slots))
                keyScratch = std::make_shared<MixScratch>(static_cast<std::size_t>((slots + 7) / 8 * 8));
            g.keyScratch = keyScratch;
        } else {
            g.keyScratch = std::make_shared<MixScratch>(static_cast<std::size_t>(slots));
        }
    }

    // 13: the shared work memory of live graphs.
    if (live) {
        ensureMixScratchLocked(g.tracks.size() + g.buses.size());
        g.scratch = mixScratch;
    }
    return snapshot;
}

void EngineCore::pruneDspLocked() {
    std::set<std::string> keys;
    const auto collect = [&](const std::vector<InsertRecord>& inserts) {
        for (const InsertRecord& insert : inserts)
            keys.insert(insert.id);
    };
    std::set<std::string> owners{kMasterId};
    for (const TrackRecord& track : tracks) {
        collect(track.inserts);
        if (!track.instrument.empty())
            keys.insert(track.id + ":instrument");
        owners.insert(track.id);
    }
    for (const BusRecord& bus : buses) {
        collect(bus.inserts);
        owners.insert(bus.id);
    }
    collect(masterInserts);

    // Dropping the core's reference only: graphs still holding a processor keep it alive.
    std::erase_if(liveInstances, [&](const auto& entry) { return !keys.contains(entry.first); });
    std::erase_if(liveInstanceOrigins, [&](const auto& entry) { return !liveInstances.contains(entry.first); });
    std::erase_if(appliedParams, [&](const auto& entry) { return !liveInstances.contains(entry.first); });
    std::erase_if(faderRamps, [&](const auto& entry) { return !owners.contains(entry.first); });
    std::erase_if(suspendStates, [&](const auto& entry) { return !owners.contains(entry.first); });
}

void EngineCore::publishSnapshot() {
    if (batchDepth > 0)
        return;
    pruneDspLocked();
    freshBuild = false;
    std::shared_ptr<GraphSnapshot> snapshot = buildSnapshotWith(instanceFactory(false));

    meterIds.clear();
    meterIds.reserve(snapshot->tracks.size() + snapshot->buses.size() + 1);
    for (const RenderTrack& track : snapshot->tracks)
        meterIds.push_back(track.id);
    for (const RenderBus& bus : snapshot->buses)
        meterIds.push_back(bus.id);
    meterIds.push_back(kMasterId);

    std::uint32_t mask = 0;
    for (const RenderTrack& track : snapshot->tracks)
        if (track.hwPair >= 0)
            mask |= 1u << track.hwPair;
    for (const RenderBus& bus : snapshot->buses)
        if (bus.hwPair >= 0)
            mask |= 1u << bus.hwPair;

    graphHolder.publish(std::move(snapshot));

    if (mask != lastReportedPairMask) {
        lastReportedPairMask = mask;
        if (outputPairsListener)
            outputPairsListener(mask);
    }
}

} // namespace quenlar::engine
