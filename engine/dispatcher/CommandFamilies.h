#pragma once
// The session's command families, listed once: the dispatcher routes each
// table's rows as prefix + name to the engine and builds the batch's batchable
// methods and created-id keys from them; tests walk the same list.

#include "engine/command/Command.h"

#include <span>

namespace quenlar::engine {

struct CommandFamily {
    const char* prefix; // "session.", "transport.", ...; several families may share one
    CommandTable (*table)();
    // A device family answers a name its table lacks with a refusal of its
    // own: this text, the name and a period (code QNL-BRIDGE-0003).
    const char* unknownNamePrefix = nullptr;
};

std::span<const CommandFamily> commandFamilies();

} // namespace quenlar::engine
