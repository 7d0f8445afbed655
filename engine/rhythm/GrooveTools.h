#pragma once
// The groove methods: measuring the groove of a MIDI clip's notes or an audio
// clip's transients, and imposing one on a MIDI clip's notes. Main thread,
// core mutex held.

#include "engine/command/Command.h"

namespace quenlar::engine {

bool extractGroove(CommandContext& ctx);
bool applyGroove(CommandContext& ctx);

} // namespace quenlar::engine
