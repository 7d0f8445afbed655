#include "engine/snapshot/SnapshotBuilder.h"

#include "engine/dsp/IDsp.h"
#include "engine/model/AudioAsset.h"
#include "engine/model/SaturatingArithmetic.h"
#include "engine/render/AutomationCurve.h"
#include "engine/render/ChainSuspendState.h"
#include "engine/render/FaderRamp.h"
#include "engine/render/GraphSnapshot.h"
#include "engine/render/HardwareOutputName.h"
#include "engine/render/MidiCarry.h"
#include "engine/render/MidiEventSpread.h"
#include "engine/render/MixScratch.h"
#include "engine/render/TransportSettings.h"

#include <algorithm>
#include <set>
#include <unordered_map>

namespace quenlar::engine {

std::shared_ptr<FaderRamp> LiveGraphState::ramp(const std::string& ownerId) {
    auto& ramp = faderRamps[ownerId];
    if (!ramp)
        ramp = std::make_shared<FaderRamp>();
    return ramp;
}

std::shared_ptr<ChainSuspendState> LiveGraphState::suspend(const std::string& ownerId) {
    auto& state = suspendStates[ownerId];
    if (!state)
        state = std::make_shared<ChainSuspendState>();
    return state;
}

std::shared_ptr<MidiCarry> LiveGraphState::midiCarry(const std::string& trackId,
                                                     const std::shared_ptr<IDsp>& instrument) {
    CarryEntry& entry = midiCarries[trackId];
    if (!entry.carry || entry.instrument.lock() != instrument) {
        entry.carry = std::make_shared<MidiCarry>();
        entry.instrument = instrument;
    }
    return entry.carry;
}

void LiveGraphState::keepMidiCarries(const std::set<std::string>& trackIds) {
    std::erase_if(midiCarries, [&](const auto& entry) { return !trackIds.contains(entry.first); });
}

void LiveGraphState::ensureMixScratch(std::size_t count) {
    if (mixScratch && mixScratch->slotCount >= count + 1)
        return;
    mixScratch = std::make_shared<MixScratch>((count + 1) / 64 * 64 + 64);
}

namespace {

const std::string kMasterId = "master";
constexpr const char* kPluginPrefix = "plugin:";

std::uint8_t fadeCurve(const std::string& shape) {
    if (shape == "equalPower")
        return 1;
    if (shape == "sCurve")
        return 2;
    return 0;
}

bool overlaps(const ClipRecord& clip, const PunchRange& punch) {
    return clip.timelineStartSample < punch.out && saturatingAdd(clip.timelineStartSample, clip.lengthSamples) > punch.in;
}

int enabledLatency(const std::vector<std::shared_ptr<IDsp>>& chain) {
    int sum = 0;
    for (const auto& dsp : chain)
        if (!dsp->bypassed.load())
            sum += dsp->latencySamples();
    return sum;
}

// One build: the steps in order, over the state they share.
class Builder {
public:
    Builder(const Session& session, const ProcessorFactory& factory, const SnapshotOptions& options)
        : session(session), factory(factory), options(options), live(options.live),
          snapshot(std::make_shared<GraphSnapshot>()), g(*snapshot) {}

    std::shared_ptr<GraphSnapshot> run() {
        if (live == nullptr)
            origins = std::make_shared<PluginOrigins>();
        addMaster();
        indexTracks();
        orderBuses();
        addBuses();
        addMasterChain();
        measureBusLatency();
        g.masterAheadSamples = masterLatency;
        for (std::size_t b = 0; b < g.buses.size(); ++b)
            g.buses[b].aheadSamples = chainLead(b);
        for (const TrackRecord& record : session.tracks)
            addTrack(record);
        if (live != nullptr)
            live->keepMidiCarries(carried);
        bindAutomation();
        assignKeySlots();
        planKeyDelays();
        if (live != nullptr) {
            live->ensureMixScratch(g.tracks.size() + g.buses.size());
            g.scratch = live->mixScratch;
        }
        g.plugins = std::move(origins);
        return snapshot;
    }

private:
    static PluginOrigin owner(const char* kind, const std::string& id, const std::string& name) {
        PluginOrigin origin;
        origin.ownerKind = kind;
        origin.ownerId = id;
        origin.ownerName = name;
        return origin;
    }
    // Offline builds: where a plugin record's processor came from, or that it was left out.
    void notePlugin(const PluginOrigin& owner, const InsertRecord& record, bool instrument, const IDsp* processor) {
        if (!origins || record.type.rfind(kPluginPrefix, 0) != 0)
            return;
        PluginOrigin origin = owner;
        origin.insertId = record.id;
        origin.instrument = instrument;
        origin.type = record.type;
        origin.processor = processor;
        (processor != nullptr ? origins->made : origins->leftOut).push_back(std::move(origin));
    }

    std::shared_ptr<FaderRamp> ramp(const std::string& ownerId) {
        return live != nullptr ? live->ramp(ownerId) : std::make_shared<FaderRamp>();
    }
    std::shared_ptr<ChainSuspendState> suspend(const std::string& ownerId) {
        return live != nullptr ? live->suspend(ownerId) : nullptr;
    }

    // Master fader, chain suspension, solo mode and the processors' play context.
    void addMaster() {
        g.masterGain = session.masterGain;
        g.masterRamp = ramp(kMasterId);
        g.timeline = PlayTimeline::of(session);
        if (live != nullptr) {
            g.chainSuspendSamples = options.chainSuspendSamples;
            g.masterSuspend = suspend(kMasterId);
            g.soloMode = options.soloMode;
            g.transport = options.transport;
            g.recording = options.recording;
        }
    }

    // Track indices by id (the first track of an id wins), for key sources.
    void indexTracks() {
        for (std::size_t t = 0; t < session.tracks.size(); ++t)
            trackIndexById.emplace(session.tracks[t].id, static_cast<int>(t));
    }
    int keySourceIndex(const std::string& source) const {
        if (source.empty())
            return -1;
        const auto found = trackIndexById.find(source);
        return found == trackIndexById.end() ? -1 : found->second;
    }

    // Each bus comes before the buses it feeds (output and sends); ties go to
    // session order, buses on or fed from a cycle come last.
    void orderBuses() {
        const int busCount = static_cast<int>(session.buses.size());
        std::unordered_map<std::string, int> busIndexById;
        for (int b = 0; b < busCount; ++b)
            busIndexById.emplace(session.buses[static_cast<std::size_t>(b)].id, b);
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
            const BusRecord& bus = session.buses[static_cast<std::size_t>(b)];
            addEdge(b, bus.output);
            for (const SendRecord& send : bus.sends)
                addEdge(b, send.busId);
        }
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
        for (int pos = 0; pos < busCount; ++pos)
            busPosById.emplace(session.buses[static_cast<std::size_t>(busOrder[static_cast<std::size_t>(pos)])].id,
                               pos);
    }

    void resolveOutput(const std::string& output, std::int32_t& outBus, std::int32_t& hwPair) const {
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
    }
    void resolveSends(const std::vector<SendRecord>& sends, std::vector<RenderSend>& out) const {
        for (const SendRecord& send : sends) {
            const auto found = busPosById.find(send.busId);
            if (found != busPosById.end())
                out.push_back(RenderSend{found->second, send.gain, send.preFader});
        }
    }

    // The processors of a chain in order, with their key sources; records the
    // factory has nothing for are left out, and so are latent ones when asked.
    void addChain(const std::vector<InsertRecord>& inserts, bool dropLatent, std::vector<std::shared_ptr<IDsp>>& chain,
                  std::vector<std::int32_t>* keySources, const PluginOrigin& owner) {
        for (const InsertRecord& insert : inserts) {
            std::shared_ptr<IDsp> dsp = factory(insert);
            notePlugin(owner, insert, false, dsp.get());
            if (!dsp || (dropLatent && dsp->latencySamples() >= 1))
                continue;
            processorById[insert.id] = dsp;
            chain.push_back(std::move(dsp));
            if (keySources != nullptr)
                keySources->push_back(keySourceIndex(insert.keySource));
        }
    }

    // The strip settings a bus and a track share: identity, channels, fader, pan,
    // mute, and the fader ramp and chain suspension carried over from the live graph.
    template <typename Record, typename Strip>
    void copyStrip(const Record& record, Strip& strip) {
        strip.id = record.id;
        strip.channels = record.channels;
        strip.gain = record.gain;
        strip.pan = record.pan;
        strip.panL = record.panL;
        strip.panR = record.panR;
        strip.mute = record.mute;
        strip.ramp = ramp(record.id);
        strip.suspend = suspend(record.id);
    }

    // Buses in processing order.
    void addBuses() {
        g.buses.reserve(busOrder.size());
        for (int b : busOrder) {
            const BusRecord& record = session.buses[static_cast<std::size_t>(b)];
            RenderBus& bus = g.buses.emplace_back();
            copyStrip(record, bus);
            addChain(record.inserts, false, bus.inserts, &bus.insertKeySources, owner("bus", record.id, record.name));
            resolveOutput(record.output, bus.outBus, bus.hwPair);
            resolveSends(record.sends, bus.sends);
        }
    }

    void addMasterChain() {
        addChain(session.masterInserts, false, g.masterChain, nullptr, owner("master", kMasterId, ""));
        masterLatency = enabledLatency(g.masterChain);
    }

    // Latency from each bus to the master or a hardware pair, last bus first.
    void measureBusLatency() {
        const int busCount = static_cast<int>(g.buses.size());
        busLatency.assign(static_cast<std::size_t>(busCount), 0);
        busEndsAtHardware.assign(static_cast<std::size_t>(busCount), false);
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
    }

    // One track: a frozen one plays its render; otherwise its chain, instrument,
    // MIDI events, latency and clips.
    void addTrack(const TrackRecord& record) {
        RenderTrack& track = g.tracks.emplace_back();
        copyStrip(record, track);
        track.solo = record.solo;

        if (record.frozen && !record.frozenPath.empty()) {
            // A frozen track plays its render from sample 0, with nothing else.
            if (const auto asset = options.frozenAsset ? options.frozenAsset(record.frozenPath) : nullptr) {
                RenderClip& clip = track.clips.emplace_back();
                clip.asset = asset;
                clip.lengthSamples = asset->numFrames();
            }
            resolveOutput(record.output, track.outBus, track.hwPair);
            resolveSends(record.sends, track.sends);
            keyLeads.push_back(keyLead(record, track));
            noReadAhead.push_back(true);
            return;
        }

        const bool dropLatent = live != nullptr && options.lowLatencyMonitor && record.armed;
        const PluginOrigin trackOwner = owner("track", record.id, record.name);
        addChain(record.inserts, dropLatent, track.inserts, &track.insertKeySources, trackOwner);
        if (!record.instrument.empty()) {
            InsertRecord asked;
            asked.id = record.id + ":instrument";
            asked.type = record.instrument;
            asked.stateBlob = record.instrumentState;
            asked.params = record.instrumentParams;
            track.instrument = factory(asked);
            if (live != nullptr && track.instrument) {
                track.midiCarry = live->midiCarry(record.id, track.instrument);
                carried.insert(record.id);
            }
            asked.id = record.id;
            notePlugin(trackOwner, asked, true, track.instrument.get());
        }
        track.midiOut = record.midiOut;
        addMidiEvents(record, track);

        resolveOutput(record.output, track.outBus, track.hwPair);
        if (!dropLatent)
            track.readAheadSamples = trackLatency(track);
        track.liveMidiInput = record.armed && track.instrument != nullptr;
        track.inputChannel = live != nullptr && record.armed && !track.instrument ? record.inputChannel : -1;
        resolveSends(record.sends, track.sends);
        addClips(record, track);
        keyLeads.push_back(keyLead(record, track));
        noReadAhead.push_back(dropLatent);
    }

    // The notes and controller events of the track's MIDI clips, in time order;
    // a replacing MIDI take hides the clips it overlaps on armed instrument tracks.
    void addMidiEvents(const TrackRecord& record, RenderTrack& track) const {
        const bool midiReplaced = live != nullptr && options.midiPunch.active && record.armed &&
                                  !record.instrument.empty();
        for (const ClipRecord& clip : record.clips) {
            if (clip.kind != "midi" || (midiReplaced && overlaps(clip, options.midiPunch)))
                continue;
            // Event times are clamped like every position the playback path sees.
            const auto at = [](std::int64_t base, std::int64_t offset) {
                return clampPosition(saturatingAdd(base, offset));
            };
            const std::int64_t start = clampPosition(clip.timelineStartSample);
            const std::int64_t end = at(start, clip.lengthSamples);
            for (const CcRecord& cc : clip.ccs)
                track.midiEvents.push_back({at(start, cc.timeSamples), true, static_cast<std::uint8_t>(cc.controller),
                                            static_cast<std::uint8_t>(cc.value), true});
            for (const NoteRecord& note : clip.notes) {
                const std::int64_t on = at(start, note.startSample);
                track.midiEvents.push_back({on, true, static_cast<std::uint8_t>(note.pitch),
                                            static_cast<std::uint8_t>(note.velocity), false});
                track.midiEvents.push_back(
                    {std::min(at(on, note.lengthSamples), end), false, static_cast<std::uint8_t>(note.pitch), 0, false});
            }
        }
        std::stable_sort(track.midiEvents.begin(), track.midiEvents.end(), RenderTrack::TimedMidiEvent::before);
        spreadCrowdedSamples(track.midiEvents);
        track.midiIndex.build(track.midiEvents);
    }

    // The latency from the track's input to the hardware: its chain, its
    // instrument, its bus path and the master chain unless the path ends at hardware.
    std::int64_t trackLatency(const RenderTrack& track) const {
        std::int64_t latency = enabledLatency(track.inserts);
        if (track.instrument)
            latency += track.instrument->latencySamples();
        return latency + routeLatency(track.outBus, track.hwPair);
    }

    // The latency from a strip's output to the hardware: its output bus's path
    // and the master chain unless the path ends at hardware.
    std::int64_t routeLatency(std::int32_t outBus, std::int32_t hwPair) const {
        std::int64_t latency = 0;
        bool endsAtHardware = hwPair >= 0;
        if (outBus >= 0) {
            latency += busLatency[static_cast<std::size_t>(outBus)];
            endsAtHardware = busEndsAtHardware[static_cast<std::size_t>(outBus)];
        }
        return endsAtHardware ? latency : latency + masterLatency;
    }

    // Where on the timeline the audio a track's key inputs take (its signal
    // before its chain) lies, ahead of the block: its read-ahead less its
    // instrument's latency; a frozen track's file runs ahead by its route's latency.
    std::int64_t keyLead(const TrackRecord& record, const RenderTrack& track) const {
        if (record.frozen && !record.frozenPath.empty())
            return routeLatency(track.outBus, track.hwPair);
        return track.readAheadSamples - (track.instrument ? track.instrument->latencySamples() : 0);
    }

    // A key reaches its processor at the timeline position of the audio that
    // processor works on: a key source whose signal runs further ahead than
    // that (a latent chain after the key is taken, on the source's path) is
    // held back by the difference in a delay line the source fills. `lead`:
    // how far ahead of the block the strip's input audio runs; each insert's
    // audio is later by the latency of the inserts before it.
    void planChainKeys(const std::vector<std::shared_ptr<IDsp>>& chain, const std::vector<std::int32_t>& sources,
                       std::int64_t lead, std::vector<std::int32_t>& delays,
                       std::map<std::pair<const IDsp*, std::string>, std::shared_ptr<KeyDelayLine>>& lines) {
        delays.assign(chain.size(), -1);
        for (std::size_t k = 0; k < chain.size() && k < sources.size(); ++k) {
            const std::int32_t s = sources[k];
            if (s >= 0 && static_cast<std::size_t>(s) < keyLeads.size()) {
                const std::int64_t late = keyLeads[static_cast<std::size_t>(s)] - lead;
                if (late > 0)
                    delays[k] = addKeyDelay(chain[k].get(), static_cast<std::size_t>(s), late, lines);
            }
            if (!chain[k]->bypassed.load())
                lead -= chain[k]->latencySamples();
        }
    }

    std::int32_t addKeyDelay(const IDsp* keyed, std::size_t source, std::int64_t samples,
                             std::map<std::pair<const IDsp*, std::string>, std::shared_ptr<KeyDelayLine>>& lines) {
        const auto key = std::make_pair(keyed, g.tracks[source].id);
        std::shared_ptr<KeyDelayLine> line, kept;
        if (live != nullptr) {
            const auto found = live->keyDelayLines.find(key);
            if (found != live->keyDelayLines.end())
                kept = found->second;
        }
        if (kept)
            kept->releaseTaken();
        // Room too for a source that still runs with a longer read-ahead of
        // its own than this graph plans (KeyDelayLine::follow).
        const std::shared_ptr<KeyDelayLine>& ahead = g.tracks[source].aheadLine;
        const std::int64_t room = samples + (ahead ? ahead->longestDelay() : 0);
        if (kept && kept->longestDelay() >= room) {
            line = kept;
        } else {
            // A longer hold-back goes on from the source's past the line it
            // replaces holds, instead of from silence.
            line = std::make_shared<KeyDelayLine>(room, static_cast<std::int64_t>(MixScratch::kSlotSamples));
            line->inherit(kept);
        }
        lines[key] = line;
        g.keyDelays.push_back(KeyDelay{samples, std::move(line)});
        const auto index = static_cast<std::int32_t>(g.keyDelays.size() - 1);
        g.tracks[source].keyDelaysFed.push_back(index);
        return index;
    }

    // How far ahead of the block each strip's chain input runs (before any read-ahead for keys).
    std::int64_t chainLead(const RenderTrack& track) const {
        return track.readAheadSamples - (track.instrument ? track.instrument->latencySamples() : 0);
    }
    std::int64_t chainLead(std::size_t bus) const {
        return busLatency[bus] + (busEndsAtHardware[bus] ? 0 : masterLatency);
    }

    // A key source whose key some processor needs earlier than the source's
    // own path plays it is read that much further ahead, its own signal held
    // back as much again before its chain (RenderTrack::keyAhead); a track
    // that plays without read-ahead (low-latency monitoring) is not.
    void readKeySourcesAhead(std::map<std::pair<const IDsp*, std::string>, std::shared_ptr<KeyDelayLine>>& lines) {
        std::vector<std::int64_t> ahead(g.tracks.size(), 0);
        const auto need = [&](const std::vector<std::shared_ptr<IDsp>>& chain, const std::vector<std::int32_t>& sources,
                              std::int64_t lead) {
            for (std::size_t k = 0; k < chain.size() && k < sources.size(); ++k) {
                const std::int32_t s = sources[k];
                if (s >= 0 && static_cast<std::size_t>(s) < ahead.size())
                    ahead[static_cast<std::size_t>(s)] =
                        std::max(ahead[static_cast<std::size_t>(s)], lead - keyLeads[static_cast<std::size_t>(s)]);
                if (!chain[k]->bypassed.load())
                    lead -= chain[k]->latencySamples();
            }
        };
        for (const RenderTrack& track : g.tracks)
            need(track.inserts, track.insertKeySources, chainLead(track));
        for (std::size_t b = 0; b < g.buses.size(); ++b)
            need(g.buses[b].inserts, g.buses[b].insertKeySources, chainLead(b));
        for (std::size_t t = 0; t < g.tracks.size(); ++t) {
            RenderTrack& track = g.tracks[t];
            if (noReadAhead[t])
                continue;
            const auto key = std::make_pair(static_cast<const IDsp*>(nullptr), track.id);
            std::shared_ptr<KeyDelayLine> kept;
            if (live != nullptr) {
                const auto found = live->keyDelayLines.find(key);
                if (found != live->keyDelayLines.end())
                    kept = found->second;
            }
            // A track that runs with a hold-back keeps its line, even when it
            // needs none now: it plays on with the one it has until the next jump.
            if (ahead[t] < 1 && !kept)
                continue;
            track.keyAhead = std::max<std::int64_t>(0, ahead[t]);
            track.readAheadSamples += track.keyAhead;
            keyLeads[t] += track.keyAhead;
            if (kept && kept->longestDelay() >= track.keyAhead) {
                track.aheadLine = kept;
            } else {
                track.aheadLine = std::make_shared<KeyDelayLine>(
                    track.keyAhead, static_cast<std::int64_t>(MixScratch::kSlotSamples));
                if (kept) {
                    kept->releaseTaken();
                    track.aheadLine->inherit(kept);
                }
            }
            lines[key] = track.aheadLine;
        }
    }

    void planKeyDelays() {
        std::map<std::pair<const IDsp*, std::string>, std::shared_ptr<KeyDelayLine>> lines;
        std::vector<std::int64_t> leads;
        for (const RenderTrack& track : g.tracks)
            leads.push_back(chainLead(track));
        readKeySourcesAhead(lines);
        for (std::size_t t = 0; t < g.tracks.size(); ++t)
            planChainKeys(g.tracks[t].inserts, g.tracks[t].insertKeySources, leads[t], g.tracks[t].insertKeyDelays,
                          lines);
        for (std::size_t b = 0; b < g.buses.size(); ++b)
            planChainKeys(g.buses[b].inserts, g.buses[b].insertKeySources, chainLead(b), g.buses[b].insertKeyDelays,
                          lines);
        if (live != nullptr)
            live->keyDelayLines = std::move(lines);
    }

    // The audio clips; while the recorder runs, an armed audio track's clips in its range stay silent.
    void addClips(const TrackRecord& record, RenderTrack& track) const {
        const bool punchedOut = live != nullptr && options.audioPunch.active && record.armed &&
                                record.instrument.empty();
        for (const ClipRecord& clip : record.clips) {
            if (punchedOut && overlaps(clip, options.audioPunch))
                continue;
            track.clips.push_back(renderClipFor(clip));
        }
    }

    // Automation lanes bound to faders and processor parameters.
    void bindAutomation() {
        using FaderCurve = std::shared_ptr<const AutomationCurve>;
        for (const LaneRecord& lane : session.automationLanes) {
            if (!lane.enabled || lane.points.empty())
                continue;
            if (options.automationModes != nullptr) {
                const auto mode = options.automationModes->find(lane.ownerId);
                if (mode != options.automationModes->end() && mode->second == kAutomationModeOff)
                    continue;
            }
            auto curve = std::make_shared<const AutomationCurve>(lane.points);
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
    }

    // Key-input slots, numbered in the order the key sources are met.
    void assignKeySlots() {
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
        if (slots == 0)
            return;
        if (live != nullptr) {
            auto& kept = live->keyScratch;
            if (!kept || kept->slotCount < static_cast<std::size_t>(slots))
                kept = std::make_shared<MixScratch>(static_cast<std::size_t>((slots + 7) / 8 * 8));
            g.keyScratch = kept;
        } else {
            g.keyScratch = std::make_shared<MixScratch>(static_cast<std::size_t>(slots));
        }
    }

    const Session& session;
    const ProcessorFactory& factory;
    const SnapshotOptions& options;
    LiveGraphState* live;
    std::shared_ptr<GraphSnapshot> snapshot;
    GraphSnapshot& g;
    std::shared_ptr<PluginOrigins> origins; // offline builds only

    std::unordered_map<std::string, int> trackIndexById;
    std::vector<int> busOrder;
    std::unordered_map<std::string, int> busPosById;
    std::unordered_map<std::string, std::shared_ptr<IDsp>> processorById;
    std::int64_t masterLatency = 0;
    std::vector<std::int64_t> busLatency;
    std::vector<bool> busEndsAtHardware;
    std::vector<std::int64_t> keyLeads; // per track: keyLead
    std::vector<bool> noReadAhead;      // per track: frozen, or without read-ahead for low-latency monitoring
    std::set<std::string> carried;      // live builds: the tracks given a MIDI carry
};

} // namespace

RenderClip renderClipFor(const ClipRecord& clip) {
    RenderClip out;
    out.asset = clip.asset;
    // The playback path sees positions clamped to the range whose sums cannot
    // overflow, whatever the record holds.
    out.timelineStartSample = clampPosition(clip.timelineStartSample);
    out.sourceOffsetSamples = clampPosition(clip.sourceOffsetSamples);
    out.lengthSamples = std::clamp<std::int64_t>(clip.lengthSamples, 0, kMaxSamplePosition);
    out.fadeInSamples = std::clamp<std::int64_t>(clip.fadeInSamples, 0, kMaxSamplePosition);
    out.fadeOutSamples = std::clamp<std::int64_t>(clip.fadeOutSamples, 0, kMaxSamplePosition);
    out.fadeInCurve = fadeCurve(clip.fadeInShape);
    out.fadeOutCurve = fadeCurve(clip.fadeOutShape);
    out.muted = clip.muted;
    out.gain = clip.gain;
    return out;
}

std::shared_ptr<GraphSnapshot> buildSnapshot(const Session& session, const ProcessorFactory& factory,
                                             const SnapshotOptions& options) {
    return Builder(session, factory, options).run();
}

} // namespace quenlar::engine
