#pragma once
// Commands that build the session's tracks: adding tracks (with an optional
// instrument and MIDI clip), adding audio clips, and arming tracks to record.

#include "engine/command/Command.h"

namespace quenlar::engine {

bool addTrack(CommandContext& ctx);
bool addClip(CommandContext& ctx);
bool setTrackArmed(CommandContext& ctx);

} // namespace quenlar::engine
