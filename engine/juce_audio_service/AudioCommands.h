#pragma once
// The "audio." commands: one row per method, each a free function that reads
// its params and drives the audio device service. Main thread.

#include "engine/command/ServiceCommand.h"

namespace quenlar::engine {

class JuceAudioService;

ServiceTable<JuceAudioService> audioCommands();

} // namespace quenlar::engine
