#pragma once
// Recording: "transport.record" starts the recorder and the MIDI capture, and
// the stop path (finishRecording, from "transport.stop") turns the takes into
// clips. Plain frame: the core mutex is held throughout.

#include "engine/command/Command.h"

namespace quenlar::engine {

bool record(CommandContext& ctx);

// After the transport stopped: finalises a recording in progress into clips
// (one undo entry "Record" unless transport.record made one), marks the session
// dirty, publishes, and replies with the transport state, recordedTakes and
// recordedMidi. False, replying nothing, when nothing was recording.
bool finishRecording(CommandContext& ctx);

} // namespace quenlar::engine
