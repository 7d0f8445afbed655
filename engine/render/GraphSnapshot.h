#pragma once
// The immutable playback graph: read without locks by the audio thread and the mix workers.

#include "engine/render/InsertParamAutomation.h"
#include "engine/render/KeyDelayLine.h"
#include "engine/render/PlayTimeline.h"
#include "engine/render/PluginOrigins.h"
#include "engine/render/RenderBus.h"
#include "engine/render/RenderTrack.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace quenlar::engine {

class IDsp;
class MixScratch;
struct FaderRamp;
struct ChainSuspendState;
class Transport;

// Everything the mixer needs to play the session, resolved to indices and
// pointers: tracks in session order, buses in processing order (a bus before
// every bus it feeds, cyclic ones last) and the master chain. Built on the
// control thread under the core mutex and never modified afterwards; what
// changes while it plays (ramps, silence counts, scratch, meters, processor
// state) lives in the shared objects it points to.
struct GraphSnapshot {
    std::uint8_t soloMode = 0; // 0 solo in place, 1 after-fader listen, 2 pre-fader listen
    std::vector<InsertParamAutomation> insertAutomation;
    std::vector<RenderTrack> tracks;
    std::vector<RenderBus> buses;
    std::vector<std::shared_ptr<IDsp>> masterChain;
    float masterGain = 1.0f;
    std::shared_ptr<FaderRamp> masterRamp;
    std::int64_t chainSuspendSamples = 0; // 0 = never suspend
    std::shared_ptr<ChainSuspendState> masterSuspend;
    std::int64_t masterPreroll = -1; // as RenderTrack::preroll, for the master chain
    std::int64_t masterAheadSamples = 0; // as RenderBus::aheadSamples: the master chain's latency
    std::shared_ptr<MixScratch> scratch; // live builds only
    std::vector<std::int32_t> keySlots;  // per track: its slot in keyScratch, or -1
    std::shared_ptr<MixScratch> keyScratch; // empty when no processor has a key source
    // The key inputs that reach their processors later than the key source
    // plays them (RenderTrack::insertKeyDelays), each with the line its source fills.
    std::vector<KeyDelay> keyDelays;
    PlayTimeline timeline; // tempo map and time signature, for the processors' play context
    // Live builds: the transport whose run state and loop the processors hear,
    // and whether a recording runs. Null for offline builds, which play unlooped.
    const Transport* transport = nullptr;
    bool recording = false;
    // Offline builds: the plugin records behind the graph's processors and those
    // left out. Null for live builds. Graphs made from this one share it.
    std::shared_ptr<const PluginOrigins> plugins;
};

} // namespace quenlar::engine
