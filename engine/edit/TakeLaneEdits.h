#pragma once
// Take-lane edits: adding, switching, renaming and removing a track's take
// lanes, promoting a region of a parked lane into the active clips, and
// comping the active clips from regions of several parked lanes.

#include "engine/command/Command.h"

namespace quenlar::engine {

bool addTakeLane(CommandContext& ctx);
bool setActiveTakeLane(CommandContext& ctx);
bool renameTakeLane(CommandContext& ctx);
bool removeTakeLane(CommandContext& ctx);
bool promoteTake(CommandContext& ctx);
bool compTakes(CommandContext& ctx);

} // namespace quenlar::engine
