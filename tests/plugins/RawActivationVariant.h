#pragma once
// The raw gain's variant QuenlarRawResetOnActivate, in functions of its own:
// like a plugin that re-initialises a parameter when it is activated (a
// tempo-synced delay setting its note value back to its default in
// setActive(true)), its processor sets the gain back to the parameter's
// default whenever it is activated. The gain it then plays is its default
// until a block brings the parameter again.

#include "pluginterfaces/base/ipluginbase.h"

namespace rawgain {

// The plain class info of the processor (or the controller) under `name`
// (ASCII only), as factories that JUCE's VST3 hosting reads list their classes.
void describeClassInAscii(const Steinberg::FUID& id, bool processor, const Steinberg::char16* name,
                          Steinberg::PClassInfo& info);

// The gain the processor holds after setActive(state): the default when it is
// activated, `gain` unchanged when it is deactivated.
float gainAfterActivation(bool activated, float gain, float defaultGain);

} // namespace rawgain
