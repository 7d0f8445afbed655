#pragma once
// "session.freezeTrack" and "session.unfreezeTrack": a track plays a render of
// its own chain from a file instead of running its processors, and back.

#include "engine/command/Command.h"

namespace quenlar::engine {

// Renders the track's clips, instrument and inserts over the whole session to
// a 32-bit float WAV in `outDir` and marks the track frozen. The file is
// streamed block by block; a failed write removes it and changes nothing.
bool freezeTrack(CommandContext& ctx);

// Clears the frozen mark; the file stays on disk.
bool unfreezeTrack(CommandContext& ctx);

} // namespace quenlar::engine
