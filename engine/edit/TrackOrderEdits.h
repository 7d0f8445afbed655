#pragma once
// The session's list of tracks: removing a track and moving one to another place.

#include "engine/command/Command.h"

namespace quenlar::engine {

// Removes the track with its clips, take lanes, sends and inserts; its live
// processors go with the next graph. Automation lanes it owned and key inputs
// that name it stay, as they do when a bus is removed.
bool removeTrack(CommandContext& ctx);

// Moves a track to an index (held to the list); the others keep their order.
bool moveTrack(CommandContext& ctx);

} // namespace quenlar::engine
