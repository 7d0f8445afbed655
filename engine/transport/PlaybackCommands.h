#pragma once
// The transport's playback commands: "transport.play", "transport.stop",
// "transport.locate", "transport.setLoop" and "transport.getState". They store
// atomics the block path reads and answer the transport-state object; none
// records history, marks the session dirty or changes the revision (a stop that
// finishes a recording does: finishRecording).

#include "engine/command/Command.h"

namespace quenlar::engine {

bool play(CommandContext& ctx);
bool stop(CommandContext& ctx);
bool locate(CommandContext& ctx);
bool setLoop(CommandContext& ctx);
bool getTransportState(CommandContext& ctx);

} // namespace quenlar::engine
