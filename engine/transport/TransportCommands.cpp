// One row per transport command. None is an undoable edit: each runs in the
// plain frame (core mutex, run, reply) and does what it needs of the owner itself.

#include "engine/transport/TransportCommands.h"

#include "engine/transport/MixerSettings.h"
#include "engine/transport/PlaybackCommands.h"
#include "engine/transport/RecordingCommands.h"

namespace quenlar::engine {
namespace {

constexpr CommandRow kRows[] = {
    ownerCommand("play", play),
    ownerCommand("stop", stop),
    ownerCommand("locate", locate),
    ownerCommand("setLoop", setLoop),
    ownerCommand("getState", getTransportState),
    ownerCommand("record", record),
    ownerCommand("setSoloMode", setSoloMode),
    ownerCommand("setLowLatencyMonitor", setLowLatencyMonitor),
    ownerCommand("setMetronome", setMetronome),
    ownerCommand("setAutomationWrite", setAutomationWrite),
    ownerCommand("setAutomationMode", setAutomationMode),
};

} // namespace

CommandTable transportCommands() { return kRows; }

} // namespace quenlar::engine
