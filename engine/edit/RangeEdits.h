#pragma once
// Edits of a span of the timeline: cutting it out of tracks, shifting the clips
// from a position on, and consolidating a track's span into one new clip file.

#include "engine/command/Command.h"

namespace quenlar::engine {

bool rangeDelete(CommandContext& ctx);
bool shiftClips(CommandContext& ctx);
bool consolidateRange(CommandContext& ctx);

} // namespace quenlar::engine
