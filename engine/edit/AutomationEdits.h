#pragma once
// Automation lanes of tracks and buses: adding, removing and switching lanes,
// setting and removing their points, and the fader moves that the mixer edits
// write as points while the transport plays.

#include "engine/command/Command.h"

namespace quenlar::engine {

bool addAutomationLane(CommandContext& ctx);
bool removeAutomationLane(CommandContext& ctx);
bool setAutomationLaneEnabled(CommandContext& ctx);
bool setAutomationPoint(CommandContext& ctx);
bool setAutomationPoints(CommandContext& ctx);
bool removeAutomationPoint(CommandContext& ctx);

// After a mixer edit stored a fader value (param "gain", "pan", "panL" or
// "panR"): when the owner's mode allows writing and the transport plays, the
// value becomes a point at the playhead on the owner's lane for that param,
// which is made (without an undo entry of its own) when there is none.
void writeFaderAutomation(CommandContext& ctx, const std::string& ownerId, const char* param, float value);

} // namespace quenlar::engine
