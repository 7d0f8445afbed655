#pragma once
// The analysis family: "analysis.run", "analysis.compare", "analysis.history"
// and "analysis.release", free functions over the session and the owner's
// offline jobs, and the table the dispatcher routes "analysis." + name from.
// They run in the unlocked frame and take the core mutex themselves; renders
// hold the analysis render mutex, never the core mutex. Main thread.

#include "engine/command/Command.h"

namespace quenlar::engine {

bool analysisRun(CommandContext& ctx);
bool analysisCompare(CommandContext& ctx);
bool analysisHistory(CommandContext& ctx);
bool analysisRelease(CommandContext& ctx);

CommandTable analysisCommands();

} // namespace quenlar::engine
