#pragma once
// Freezing tracks: the table EngineCore::freezeCommand runs.

#include "engine/command/Command.h"

namespace quenlar::engine {

CommandTable freezeCommands();

} // namespace quenlar::engine
