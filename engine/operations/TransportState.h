#pragma once
// The transport-state object: the answer of the transport commands and the
// `transport` member of "audio.meters". Core mutex held (it reads the
// automation settings).

#include "engine/command/Command.h"

#include <nlohmann/json.hpp>

namespace quenlar::engine {

class Transport;

nlohmann::json transportState(const Transport& transport, bool recording);

// A transport command's answer: the transport state as the command left it.
void replyTransportState(CommandContext& ctx);

} // namespace quenlar::engine
