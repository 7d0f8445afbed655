#pragma once
// The only bridge from the session model to the playback graph: turns a Session
// into an immutable GraphSnapshot. Live publication, offline render, export,
// freezing, stems and analysis all build their graphs here; they differ only in
// the processor factory and the options they pass. Main thread, with the core
// mutex held by the caller (the session is read, never changed).

#include "engine/model/Session.h"
#include "engine/render/RenderClip.h"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>

namespace quenlar::engine {

class Transport;

struct AudioAsset;
struct ChainSuspendState;
struct FaderRamp;
struct GraphSnapshot;
class IDsp;
class KeyDelayLine;
class MidiCarry;
class MixScratch;

// The processor for an insert or instrument record, or empty when there is none
// now (the build then leaves it out). Called once per record of a build.
using ProcessorFactory = std::function<std::shared_ptr<IDsp>(const InsertRecord&)>;

// What live graphs share from one publication to the next: each owner's fader
// ramp and chain-suspend state, the MIDI its instrument is owed, the mix scratch and
// the key-input buffers. Owned
// by EngineCore under its core mutex.
struct LiveGraphState {
    std::map<std::string, std::shared_ptr<FaderRamp>> faderRamps;          // owner id -> ramp
    std::map<std::string, std::shared_ptr<ChainSuspendState>> suspendStates; // owner id -> suspend state
    std::shared_ptr<MixScratch> mixScratch; // shared by live graphs
    std::shared_ptr<MixScratch> keyScratch; // key-input buffers kept across live builds
    // The delay lines of late keys by keyed processor and key source track id,
    // kept across live builds so a key goes on without a gap; the last build's only.
    std::map<std::pair<const IDsp*, std::string>, std::shared_ptr<KeyDelayLine>> keyDelayLines;

    // The events owed to each track's instrument from one block to the next,
    // with the instrument they are owed to; the last build's tracks only.
    struct CarryEntry {
        std::weak_ptr<IDsp> instrument;
        std::shared_ptr<MidiCarry> carry;
    };
    std::map<std::string, CarryEntry> midiCarries; // track id -> carry

    std::shared_ptr<FaderRamp> ramp(const std::string& ownerId);
    std::shared_ptr<ChainSuspendState> suspend(const std::string& ownerId);
    // The carry of a track that plays `instrument`: the last build's when that
    // track had this very instrument, else a new one (what the old one owed
    // stays with the old graph, and goes with it).
    std::shared_ptr<MidiCarry> midiCarry(const std::string& trackId, const std::shared_ptr<IDsp>& instrument);
    // Forgets the carries of tracks the build did not give one (gone, frozen,
    // without an instrument); graphs still holding one keep it alive.
    void keepMidiCarries(const std::set<std::string>& trackIds);
    // Keeps the mix scratch above `count` slots; a larger one replaces it (graphs
    // still holding the old one keep it alive).
    void ensureMixScratch(std::size_t count);
};

// A recording range that hides the clips it overlaps on the armed tracks.
struct PunchRange {
    bool active = false;
    std::int64_t in = 0;
    std::int64_t out = 0;
};

struct SnapshotOptions {
    // Live: the shared state publication keeps. Null for a fresh build (offline
    // jobs): new ramps, no suspension, scratch of its own, none of the live-only
    // inputs below.
    LiveGraphState* live = nullptr;
    std::uint8_t soloMode = 0;           // live: 0 solo in place, 1 after-fader, 2 pre-fader listen
    std::int64_t chainSuspendSamples = 0; // live: silence after which a chain suspends, 0 never
    bool lowLatencyMonitor = false;      // live: armed tracks drop their latent inserts
    PunchRange audioPunch;               // live: the recorder's range on armed audio tracks
    PunchRange midiPunch;                // live: a replacing MIDI take's range on armed instrument tracks
    const std::map<std::string, int>* automationModes = nullptr; // owner id -> 2 for off
    const Transport* transport = nullptr; // live: the run state and loop processors hear
    bool recording = false;               // live: a recording runs
    // The rendered audio of a frozen track by its path; empty when not loaded.
    std::function<std::shared_ptr<const AudioAsset>(const std::string& path)> frozenAsset;
};

std::shared_ptr<GraphSnapshot> buildSnapshot(const Session& session, const ProcessorFactory& factory,
                                             const SnapshotOptions& options);

// How the mixer plays a clip record: its asset, span, fades with their curves, mute and gain.
RenderClip renderClipFor(const ClipRecord& clip);

} // namespace quenlar::engine
