#pragma once
// The pitch analyses: the key of a clip or of the whole session, and the
// chroma of an audio clip over a list of timeline windows. Both only answer.
// Main thread, core mutex held.

#include "engine/command/Command.h"

namespace quenlar::engine {

bool detectKey(CommandContext& ctx);
bool chromaWindows(CommandContext& ctx);

} // namespace quenlar::engine
