// One row per session command that is no undoable edit.

#include "engine/session/SessionCommands.h"

namespace quenlar::engine {
namespace {

constexpr CommandRow kRows[] = {
    ownerEdit("clear", clearSession),
    ownerCommand("getState", getSessionState),
    ownerCommand("getRevision", getRevision, Frame::unlocked),
    ownerCommand("getClipPeaks", getClipPeaks),
    ownerCommand("probeAudioFiles", probeAudioFiles, Frame::unlocked),
    ownerCommand("getProcessorCatalog", getProcessorCatalog, Frame::unlocked),
    ownerCommand("getInsertMeter", getInsertMeter),
    ownerCommand("getRecordingState", getRecordingState),
};

} // namespace

CommandTable sessionCommands() { return kRows; }

} // namespace quenlar::engine
