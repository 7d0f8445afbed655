#pragma once
// The transient methods: the onsets of an audio clip, the tempo they suggest,
// and cutting the clip into one piece per onset. Main thread, core mutex held.

#include "engine/command/Command.h"

namespace quenlar::engine {

bool detectTransients(CommandContext& ctx);
bool detectTempo(CommandContext& ctx);
bool separateAtTransients(CommandContext& ctx);

} // namespace quenlar::engine
