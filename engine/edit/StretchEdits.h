#pragma once
// Edits of a clip's audio itself: stretching it by a factor (repitch or warp)
// and reversing it into a new clip file.

#include "engine/command/Command.h"

namespace quenlar::engine {

bool setClipStretch(CommandContext& ctx);
bool reverseClip(CommandContext& ctx);

} // namespace quenlar::engine
