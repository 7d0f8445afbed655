#pragma once
// Recording: "transport.record" starts the recorder and the MIDI capture, the
// stop path (finishRecording, from "transport.stop") turns the takes into clips,
// and "session.getRecordingState" shows a recording in progress. Plain frame:
// the core mutex is held throughout.

#include "engine/command/Command.h"

namespace quenlar::engine {

bool record(CommandContext& ctx);
bool getRecordingState(CommandContext& ctx);

// After the transport stopped: finalises a recording in progress into clips
// (one undo entry "Record" unless transport.record made one), marks the session
// dirty, publishes, and replies with the transport state, recordedTakes and
// recordedMidi. False, replying nothing, when nothing was recording.
bool finishRecording(CommandContext& ctx);

} // namespace quenlar::engine
