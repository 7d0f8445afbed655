#pragma once
// How far before its start an offline job runs each strip of its graph, so
// that latent paths are full at the start (control side: the offline job's thread).

#include <cstdint>
#include <vector>

namespace quenlar::engine {

struct GraphSnapshot;

// Pre-rolls are whole multiples of this many samples: a whole number of blocks
// of every offline job (512 and 4096 samples), so that the blocks after the
// pre-roll lie where the job's own blocks would, and one length for jobs of
// any block size, so that a strip's processors whose state runs on with time
// (an LFO) start as far ahead in a render, a freeze, stems and an analysis of
// one start.
inline constexpr std::int64_t kPrerollGranule = 8192;

// Per strip of a graph (tracks, buses in the graph's order, the master chain):
// the samples it runs before a job's start, which are dropped.
//
// A strip's path latency is the longest latency from its input to where its
// signal leaves the graph: its own chain (a track's inserts and instrument),
// then whatever it feeds (its output bus or the master chain, its sends, and
// the strips whose processors take it as their key input) up to the master
// chain or a hardware pair. A track's path also covers its read-ahead, as the
// snapshot builder summed it. A strip that runs its path latency before the
// start holds at the start what playback from earlier holds there: what it
// feeds gets its signal, whole, from before its own pre-roll begins, since
// every strip a signal reaches has no more path latency than the strip that
// sends it.
//
// Each strip's pre-roll is its path latency rounded up to whole granules (at
// least one for a strip with a key input; a key source's covers the strips
// it keys and the hold-back of their keys), and nothing for a path without either: a property of the strip's own path in
// the whole session, so latency elsewhere moves no other strip's start.
// A graph cut from the session's (a stem's) carries the whole session's
// pre-rolls (RenderTrack::preroll and the like), which `of` then gives.
struct PathPreroll {
    std::vector<std::int64_t> tracks;
    std::vector<std::int64_t> buses;
    std::int64_t master = 0;

    // The pre-roll of every strip of `graph`: the one it carries, or else
    // the one its path has in `graph`.
    static PathPreroll of(const GraphSnapshot& graph);

    // Gives each strip of `graph` (tracks by `trackIndex`: index in this
    // pre-roll's graph, per track of `graph`) the pre-roll it has here.
    void stampInto(GraphSnapshot& graph, const std::vector<std::size_t>& trackIndex) const;

    // A strip with a key input has at least one granule, and a key source
    // at least the pre-roll of every strip it keys plus the whole granules
    // of the hold-back that strip's key waits in (strips carrying their
    // pre-roll keep it).
    void coverKeys(const GraphSnapshot& graph);

    // The longest pre-roll of any strip (0 without latency or key inputs).
    std::int64_t longest() const noexcept;
};

// `samples` (at least 0) rounded up to whole granules.
std::int64_t wholeGranules(std::int64_t samples) noexcept;

} // namespace quenlar::engine
