#pragma once
// The mixer settings of the transport family: "transport.setSoloMode",
// "transport.setLowLatencyMonitor", "transport.setMetronome",
// "transport.setAutomationWrite" and "transport.setAutomationMode". Settings of
// the running engine, not of the project: none records history, marks the
// session dirty or changes the revision. Each answers the transport state.

#include "engine/command/Command.h"

namespace quenlar::engine {

bool setSoloMode(CommandContext& ctx);
bool setLowLatencyMonitor(CommandContext& ctx);
bool setMetronome(CommandContext& ctx);
bool setAutomationWrite(CommandContext& ctx);
bool setAutomationMode(CommandContext& ctx);

} // namespace quenlar::engine
