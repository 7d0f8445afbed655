/*
 * Prepares offline copies of a session graph for analysis renders. scopeSnapshot copies the
 * snapshot, gives the copy fresh fader-ramp and suspend state, and applies a solo selection.
 * Insert and master chains are vectors of shared_ptr, so the copy shares those processors with
 * base, and resetSnapshotDsp resets them in place and clears delay and MIDI memory before a render
 * starts.
 */
#include "engine/analysis/ScopedGraph.h"

#include "bridge/ErrorCodes.h"
#include "engine/analysis/AnalysisMessages.h"
#include "engine/dsp/IDsp.h"
#include "engine/render/ChainSuspendState.h"
#include "engine/render/FaderRamp.h"
#include "engine/render/GraphSnapshot.h"
#include "engine/render/MidiCarry.h"

#include <algorithm>

namespace quenlar::engine {

namespace {

// Replaces only state that exists: a null ramp or suspend pointer stays null, so the copy keeps
// the same shape as base.
template <typename Owner> void renewRunningState(Owner& owner) {
    if (owner.ramp)
        owner.ramp = std::make_shared<FaderRamp>();
    if (owner.suspend)
        owner.suspend = std::make_shared<ChainSuspendState>();
}

void resetAll(const std::vector<std::shared_ptr<IDsp>>& chain) {
    for (const auto& dsp : chain)
        if (dsp)
            dsp->reset();
}

} // namespace

std::shared_ptr<GraphSnapshot> scopeSnapshot(const GraphSnapshot& base, const std::vector<std::string>& trackIds,
                                             bool unmute, std::string& code, std::string& message) {
    auto scoped = std::make_shared<GraphSnapshot>(base);
    for (RenderTrack& track : scoped->tracks)
        renewRunningState(track);
    for (RenderBus& bus : scoped->buses)
        renewRunningState(bus);
    if (scoped->masterRamp)
        scoped->masterRamp = std::make_shared<FaderRamp>();
    if (scoped->masterSuspend)
        scoped->masterSuspend = std::make_shared<ChainSuspendState>();
    if (trackIds.empty())
        return scoped;

    // Every track's solo flag is overwritten: listed tracks become solo and all others lose solo,
    // so the session's own solo settings do not carry over. Ids that name no track are ignored as
    // long as one id matches, and duplicate ids change nothing.
    bool matched = false;
    for (RenderTrack& track : scoped->tracks) {
        const bool listed = std::find(trackIds.begin(), trackIds.end(), track.id) != trackIds.end();
        track.solo = listed;
        if (listed && unmute)
            track.mute = false;
        matched = matched || listed;
    }
    // code and message are written only on this failure path; a success leaves them untouched.
    if (!matched) {
        code = errors::kUnknownId;
        message = analysis_msg::kNoTrackMatched;
        return nullptr;
    }
    scoped->soloMode = 0; // solo in place
    return scoped;
}

void resetSnapshotDsp(const GraphSnapshot& graph) {
    for (const RenderTrack& track : graph.tracks) {
        if (track.instrument)
            track.instrument->reset();
        resetAll(track.inserts);
    }
    for (const RenderBus& bus : graph.buses)
        resetAll(bus.inserts);
    resetAll(graph.masterChain);
    // The keys' delay lines are part of the graph's memory too.
    for (const KeyDelay& delay : graph.keyDelays)
        if (delay.line)
            delay.line->clear();
    for (const RenderTrack& track : graph.tracks) {
        if (track.aheadLine)
            track.aheadLine->clear();
        if (track.midiCarry)
            track.midiCarry->clear();
    }
}

} // namespace quenlar::engine
