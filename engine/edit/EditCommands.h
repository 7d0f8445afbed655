#pragma once
// The session edit commands: the table EngineCore::editCommand runs and the
// dispatcher routes "session." + name from.

#include "engine/command/Command.h"

namespace quenlar::engine {

CommandTable editCommands();

} // namespace quenlar::engine
