/*
 * Splits a graph's pre-roll into stages, one per distinct pre-roll length of its strips, longest
 * first. Each stage but the last runs a copy of the snapshot in which strips whose pre-roll is
 * shorter than the stage's are idle: non-soloed tracks are dropped, soloed ones emptied, and bus
 * and master chains cleared along with the automation of every idled processor. The copies keep
 * the original processor pointers, so a strip active in several stages carries its state on.
 * startsHere marks, per kept track, the one stage whose length equals its pre-roll.
 */
#include "engine/offline/PrerollStages.h"

#include "engine/dsp/IDsp.h"
#include "engine/render/GraphSnapshot.h"

#include <algorithm>
#include <functional>
#include <set>

namespace quenlar::engine {

namespace {

using Chain = std::vector<std::shared_ptr<IDsp>>;

// Idled processors are recorded so their automation can be removed from the stage.
void idleChain(Chain& chain, std::set<const IDsp*>& idle) {
    for (const std::shared_ptr<IDsp>& p : chain)
        idle.insert(p.get());
    chain.clear();
}

void noteProcessors(const RenderTrack& track, std::set<const IDsp*>& idle) {
    for (const std::shared_ptr<IDsp>& p : track.inserts)
        idle.insert(p.get());
    if (track.instrument)
        idle.insert(track.instrument.get());
}

// A soloed track with nothing to play: its solo still silences the others, as
// in the whole graph.
void idleTrack(RenderTrack& track, std::set<const IDsp*>& idle) {
    // Processors are noted before being cleared, so their automation is dropped too.
    noteProcessors(track, idle);
    track.inserts.clear();
    track.insertKeySources.clear();
    track.insertKeyDelays.clear();
    track.keyDelaysFed.clear();
    track.instrument.reset();
    track.clips.clear();
    track.midiEvents.clear();
    track.midiIndex = MidiChaseIndex{};
    track.sends.clear();
    track.liveMidiInput = false;
    track.inputChannel = -1;
}

// `whole` with the strips whose pre-roll is shorter than `from` idle; idle
// tracks are left out unless soloed (their solo still silences the others).
// `kept` becomes, per track of the stage graph, its index in `whole`.
std::shared_ptr<const GraphSnapshot> stageGraph(const GraphSnapshot& whole, const PathPreroll& preroll,
                                                std::int64_t from, std::vector<std::size_t>& kept) {
    // The copy shares the whole graph's processor pointers, so state carries into later stages.
    auto g = std::make_shared<GraphSnapshot>(whole);
    std::set<const IDsp*> idle;
    // Maps each track of `whole` to its index in the stage graph, -1 for a dropped track.
    std::vector<std::int32_t> index(whole.tracks.size(), -1);
    g->tracks.clear();
    g->keySlots.clear();
    for (std::size_t t = 0; t < whole.tracks.size(); ++t) {
        // With from 16384, a track whose pre-roll is 8192 is idle in this stage.
        const bool active = preroll.tracks[t] >= from;
        if (!active && !whole.tracks[t].solo) {
            noteProcessors(whole.tracks[t], idle);
            continue;
        }
        index[t] = static_cast<std::int32_t>(g->tracks.size());
        kept.push_back(t);
        g->tracks.push_back(whole.tracks[t]);
        if (!active)
            idleTrack(g->tracks.back(), idle);
        if (t < whole.keySlots.size()) // kept tracks keep their order, so the list stays a prefix
            g->keySlots.push_back(whole.keySlots[t]);
    }
    // What an active strip takes as key input is active too (PathPreroll).
    const auto renumber = [&index](std::vector<std::int32_t>& sources) {
        for (std::int32_t& s : sources)
            if (s >= 0 && static_cast<std::size_t>(s) < index.size())
                s = index[static_cast<std::size_t>(s)];
    };
    for (RenderTrack& track : g->tracks)
        renumber(track.insertKeySources);
    // Buses keep their places, so outputs and sends that name them by index stay right; only their
    // inserts and keys are cleared.
    for (std::size_t b = 0; b < g->buses.size(); ++b) {
        if (preroll.buses[b] < from) {
            idleChain(g->buses[b].inserts, idle);
            g->buses[b].insertKeySources.clear();
            g->buses[b].insertKeyDelays.clear();
        }
        renumber(g->buses[b].insertKeySources);
    }
    if (preroll.master < from)
        idleChain(g->masterChain, idle);
    g->insertAutomation.erase(std::remove_if(g->insertAutomation.begin(), g->insertAutomation.end(),
                                             [&](const InsertParamAutomation& a) {
                                                 return idle.count(a.processor.get()) != 0;
                                             }),
                              g->insertAutomation.end());
    return g;
}

} // namespace

PrerollStages::PrerollStages(const std::shared_ptr<const GraphSnapshot>& graph, const PathPreroll& preroll) {
    std::vector<std::int64_t> lengths = preroll.tracks;
    lengths.insert(lengths.end(), preroll.buses.begin(), preroll.buses.end());
    lengths.push_back(preroll.master);
    std::sort(lengths.begin(), lengths.end(), std::greater<>());
    lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
    // With no pre-roll above zero anywhere there are no stages and nothing runs before the start.
    if (lengths.empty() || lengths.front() < 1)
        return;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        Stage& stage = stages_.emplace_back();
        stage.preroll = lengths[i];
        std::vector<std::size_t> kept;
        // Example: tracks at 16384 and 8192, master at 0 give three stages, 16384 with one track,
        // 8192 with both and the master idle, then 0 as the whole graph.
        if (i + 1 < lengths.size()) {
            stage.graph = stageGraph(*graph, preroll, lengths[i], kept);
        } else {
            // The last stage keeps every track, so kept is the identity.
            stage.graph = graph;
            for (std::size_t t = 0; t < preroll.tracks.size(); ++t)
                kept.push_back(t);
        }
        // Every track's pre-roll appears once in lengths, so exactly one stage marks each track as
        // starting.
        for (std::size_t t : kept)
            stage.startsHere.push_back(preroll.tracks[t] == lengths[i]);
    }
}

} // namespace quenlar::engine
