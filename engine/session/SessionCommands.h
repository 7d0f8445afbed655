#pragma once
// The session's own commands that are no undoable edits: "session.clear" starts
// an empty project, and the reads the front end polls ("session.getState",
// "session.getRevision", "session.getClipPeaks", "session.probeAudioFiles",
// "session.getProcessorCatalog", "session.getInsertMeter"). The table gives
// each its frame: getRevision, the probe and the catalogue read nothing the
// core mutex guards, so they answer even while another thread holds it.
// "session.getRecordingState" shows a recording in progress (RecordingState.cpp).

#include "engine/command/Command.h"

namespace quenlar::engine {

bool clearSession(CommandContext& ctx);
bool getSessionState(CommandContext& ctx);
bool getRevision(CommandContext& ctx);

bool getClipPeaks(CommandContext& ctx);
bool probeAudioFiles(CommandContext& ctx);
bool getProcessorCatalog(CommandContext& ctx);
bool getInsertMeter(CommandContext& ctx);
bool getRecordingState(CommandContext& ctx);

CommandTable sessionCommands();

} // namespace quenlar::engine
