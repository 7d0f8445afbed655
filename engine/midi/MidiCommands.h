#pragma once
// The MIDI session commands: the table EngineCore::midiCommand runs.

#include "engine/command/Command.h"

namespace quenlar::engine {

CommandTable midiCommands();

} // namespace quenlar::engine
