#pragma once
// The insert edits: adding a built-in processor or a plugin to the chain of a
// track, a bus or the master, copying or moving an insert, removing it, its
// bypass, parameters, side-chain key and whole state. Where the insert already
// has a live processor, bypass, parameter and state changes reach it at once.

#include "engine/command/Command.h"

#include <string>

namespace quenlar::engine {

// Sets each member of `params` (ascending key order) on a fresh built-in
// processor of `type`; false after ctx.fail() when a value is no number or the
// processor refuses its name.
bool applyBuiltInParams(CommandContext& ctx, IDsp& dsp, const std::string& type, const json& params);

bool addInsert(CommandContext& ctx);
bool copyInsert(CommandContext& ctx);
bool removeInsert(CommandContext& ctx);
bool setInsertBypass(CommandContext& ctx);
bool setInsertParam(CommandContext& ctx);
bool setInsertKeySource(CommandContext& ctx);
bool getInsertState(CommandContext& ctx);
bool setInsertState(CommandContext& ctx);

} // namespace quenlar::engine
