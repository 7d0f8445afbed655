#pragma once
// Conforming a range: the clips that start in a timeline range of a track move
// onto a grid (optionally shifted per slot by groove offsets), then the gaps
// between neighbours close and their joints fade. Main thread, core mutex held.

#include "engine/command/Command.h"

#include <cstdint>
#include <vector>

namespace quenlar::engine {

// The start a clip at `start` moves to: the grid line nearest to it (halfway
// goes to the later line) counting lines of `grid` from `rangeStart`, plus the
// groove offset of that line's slot (line mod the offsets' count) when there
// are offsets, approached by `strength` (0..1), rounded, at least 0.
std::int64_t conformedStart(std::int64_t start, std::int64_t rangeStart, std::int64_t grid, double strength,
                            const std::vector<std::int64_t>& grooveOffsets);

bool conformRange(CommandContext& ctx);

} // namespace quenlar::engine
