#pragma once
// The MIDI device families: "midiin." (getDevices, open, close, note,
// testInject) and "midiout." (getDevices, open, close), one table each. They
// run in the unlocked frame: the devices are the main thread's, and played or
// injected events go to the audio thread's input ring without the core mutex.
// None touches the session, its revision or its history.

#include "engine/command/Command.h"

namespace quenlar::engine {

CommandTable midiInCommands();
CommandTable midiOutCommands();

} // namespace quenlar::engine
