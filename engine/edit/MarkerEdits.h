#pragma once
// Timeline markers: adding, updating and removing them. The marker list stays
// sorted by position.

#include "engine/command/Command.h"

namespace quenlar::engine {

bool addMarker(CommandContext& ctx);
bool updateMarker(CommandContext& ctx);
bool removeMarker(CommandContext& ctx);

} // namespace quenlar::engine
