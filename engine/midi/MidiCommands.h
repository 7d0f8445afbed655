#pragma once
// The MIDI session commands: the table the dispatcher routes "session." + name from.

#include "engine/command/Command.h"

namespace quenlar::engine {

CommandTable midiCommands();

} // namespace quenlar::engine
