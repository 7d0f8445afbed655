#include "engine/offline/StemGraph.h"

#include "engine/offline/PathPreroll.h"

#include "engine/render/GraphSnapshot.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

namespace quenlar::engine {

namespace {

// Marks the tracks that the key inputs in `sources` read and returns how many were new.
int markKeySources(const std::vector<std::int32_t>& sources, std::vector<bool>& kept) {
    int added = 0;
    for (std::int32_t s : sources)
        if (s >= 0 && static_cast<std::size_t>(s) < kept.size() && !kept[static_cast<std::size_t>(s)]) {
            kept[static_cast<std::size_t>(s)] = true;
            ++added;
        }
    return added;
}

// Per track of `g`: whether the stem of track `stem` needs it.
std::vector<bool> neededTracks(const GraphSnapshot& g, std::size_t stem) {
    std::vector<bool> kept(g.tracks.size(), false);
    if (stem < kept.size())
        kept[stem] = true;
    for (const RenderBus& bus : g.buses)
        markKeySources(bus.insertKeySources, kept);
    // A kept track's processors read their key sources, which are then kept too.
    for (int added = 1; added > 0;) {
        added = 0;
        for (std::size_t t = 0; t < kept.size(); ++t)
            if (kept[t])
                added += markKeySources(g.tracks[t].insertKeySources, kept);
    }
    return kept;
}

// Key-source indices renumbered to the kept tracks (`index`: old -> new, -1 dropped).
void renumberKeySources(std::vector<std::int32_t>& sources, const std::vector<std::int32_t>& index) {
    for (std::int32_t& s : sources)
        if (s >= 0 && static_cast<std::size_t>(s) < index.size())
            s = index[static_cast<std::size_t>(s)];
}

void collectProcessors(const RenderTrack& track, std::set<const IDsp*>& into) {
    for (const std::shared_ptr<IDsp>& p : track.inserts)
        into.insert(p.get());
    if (track.instrument)
        into.insert(track.instrument.get());
}

} // namespace

std::shared_ptr<GraphSnapshot> stemGraph(const GraphSnapshot& full, const std::string& trackId) {
    std::size_t stem = full.tracks.size();
    for (std::size_t t = 0; t < full.tracks.size() && stem == full.tracks.size(); ++t)
        if (full.tracks[t].id == trackId)
            stem = t;
    if (stem == full.tracks.size()) {
        // No such track: nothing is soloed, as in the full graph.
        auto all = std::make_shared<GraphSnapshot>(full);
        for (RenderTrack& t : all->tracks)
            t.solo = false;
        return all;
    }
    const std::vector<bool> kept = neededTracks(full, stem);

    // Everything but the tracks as `full` has it (buses, master, play
    // context, key scratch and key delay lines), the tracks chosen below.
    auto g = std::make_shared<GraphSnapshot>(full);
    g->tracks.clear();
    g->keySlots.clear();
    g->insertAutomation.clear();

    std::vector<std::int32_t> index(full.tracks.size(), -1);
    std::vector<std::size_t> from; // per kept track, its index in `full`
    std::set<const IDsp*> dropped;
    for (std::size_t t = 0; t < full.tracks.size(); ++t) {
        if (!kept[t]) {
            collectProcessors(full.tracks[t], dropped);
            continue;
        }
        index[t] = static_cast<std::int32_t>(g->tracks.size());
        from.push_back(t);
        g->tracks.push_back(full.tracks[t]);
        g->tracks.back().solo = t == stem;
        if (t < full.keySlots.size()) // kept tracks keep their order, so the list stays a prefix
            g->keySlots.push_back(full.keySlots[t]);
    }
    for (RenderTrack& track : g->tracks)
        renumberKeySources(track.insertKeySources, index);
    for (RenderBus& bus : g->buses)
        renumberKeySources(bus.insertKeySources, index);
    for (const InsertParamAutomation& a : full.insertAutomation)
        if (dropped.count(a.processor.get()) == 0)
            g->insertAutomation.push_back(a);
    // Every strip starts where it starts in the whole session's jobs, whatever
    // the tracks left out needed.
    PathPreroll::of(full).stampInto(*g, from);
    return g;
}

} // namespace quenlar::engine
