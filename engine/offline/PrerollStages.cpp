#include "engine/offline/PrerollStages.h"

#include "engine/dsp/IDsp.h"
#include "engine/render/GraphSnapshot.h"

#include <algorithm>
#include <functional>
#include <set>

namespace quenlar::engine {

namespace {

using Chain = std::vector<std::shared_ptr<IDsp>>;

void idleChain(Chain& chain, std::set<const IDsp*>& idle) {
    for (const std::shared_ptr<IDsp>& p : chain)
        idle.insert(p.get());
    chain.clear();
}

// A track with nothing to play: its fader and routing stay, so solo and mute
// act on the others as in the whole graph.
void idleTrack(RenderTrack& track, std::set<const IDsp*>& idle) {
    idleChain(track.inserts, idle);
    track.insertKeySources.clear();
    if (track.instrument)
        idle.insert(track.instrument.get());
    track.instrument.reset();
    track.clips.clear();
    track.midiEvents.clear();
    track.midiIndex = MidiChaseIndex{};
    track.sends.clear();
    track.liveMidiInput = false;
    track.inputChannel = -1;
}

// `whole` with the strips whose pre-roll is shorter than `from` idle.
std::shared_ptr<const GraphSnapshot> stageGraph(const GraphSnapshot& whole, const PathPreroll& preroll,
                                                std::int64_t from) {
    auto g = std::make_shared<GraphSnapshot>(whole);
    std::set<const IDsp*> idle;
    for (std::size_t t = 0; t < g->tracks.size(); ++t)
        if (preroll.tracks[t] < from)
            idleTrack(g->tracks[t], idle);
    for (std::size_t b = 0; b < g->buses.size(); ++b)
        if (preroll.buses[b] < from) {
            idleChain(g->buses[b].inserts, idle);
            g->buses[b].insertKeySources.clear();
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
    if (lengths.empty() || lengths.front() < 1)
        return;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        Stage& stage = stages_.emplace_back();
        stage.preroll = lengths[i];
        stage.graph = i + 1 < lengths.size() ? stageGraph(*graph, preroll, lengths[i]) : graph;
        for (std::int64_t p : preroll.tracks)
            stage.startsHere.push_back(p == lengths[i]);
    }
}

} // namespace quenlar::engine
