#pragma once
// The rhythm tools: the table EngineCore::rhythmCommand runs.

#include "engine/command/Command.h"

namespace quenlar::engine {

CommandTable rhythmCommands();

} // namespace quenlar::engine
