#pragma once
// The mixer edits: fader values of tracks, buses and the master, buses with
// their inserts and sends, sends, output routes (master, bus or hardware pair)
// checked against feedback, and the names of hardware outputs and inputs.

#include "engine/command/Command.h"

namespace quenlar::engine {

bool setTrackMixer(CommandContext& ctx);
bool setBusMixer(CommandContext& ctx);
bool setMaster(CommandContext& ctx);
bool addBus(CommandContext& ctx);
bool removeBus(CommandContext& ctx);
bool setSend(CommandContext& ctx);
bool removeSend(CommandContext& ctx);
bool setOutputPathName(CommandContext& ctx);
bool setInputPathName(CommandContext& ctx);

} // namespace quenlar::engine
