#pragma once
// How far before its start an offline job runs its graph, so that latent paths
// are full at the start (control side: the offline job's thread).

#include <cstdint>

namespace quenlar::engine {

struct GraphSnapshot;

// The largest latency of any path of the graph: a track's read-ahead (its
// inserts, its instrument, its buses and the master chain, as the snapshot
// builder summed them) or, for what reaches a bus without it (a frozen track's
// render), the bus's chain and those after it up to the master chain, or the
// master chain alone. A latent path reads its clips that far ahead and gives
// silence until its delay lines fill: a job that runs the graph from this many
// samples before its start and drops them hears at its start what playback
// from earlier hears there.
std::int64_t latencyPrerollSamples(const GraphSnapshot& graph) noexcept;

// Pre-rolls are whole multiples of this many samples: a whole number of blocks
// of every offline job (512 and 4096 samples), so that the blocks after the
// pre-roll lie where the job's own blocks would, and one length for jobs of
// any block size, so that processors whose state runs on with time (an LFO)
// start as far ahead in a render, a freeze, stems and an analysis of one start.
inline constexpr std::int64_t kPrerollGranule = 8192;

// The blocks of blockSamples an offline job runs before its start:
// latencyPrerollSamples rounded up to whole kPrerollGranule, in whole blocks
// (0 without latency).
std::int64_t latencyPrerollBlocks(const GraphSnapshot& graph, int blockSamples) noexcept;
// The same for a given largest path latency.
std::int64_t latencyPrerollBlocks(std::int64_t latency, int blockSamples) noexcept;

} // namespace quenlar::engine
