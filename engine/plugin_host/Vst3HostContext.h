#pragma once
// What the engine's VST3 code gives a plugin module: the file of a bundle's
// shared object, and the host application object its classes are
// initialised with (asking nothing of the host beyond its name).

#include <juce_core/juce_core.h>

#include "pluginterfaces/vst/ivsthostapplication.h"

namespace quenlar::engine {

// The shared object of a bundle (Contents/x86_64-linux/<name>.so) or the file itself.
juce::File vst3ModuleFile(const juce::String& fileOrIdentifier);

// Lives as long as the program; any thread.
Steinberg::Vst::IHostApplication& vst3HostContext();

} // namespace quenlar::engine
