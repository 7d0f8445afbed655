#pragma once
// The transport family: the table the dispatcher routes "transport." + name from.

#include "engine/command/Command.h"

namespace quenlar::engine {

CommandTable transportCommands();

} // namespace quenlar::engine
