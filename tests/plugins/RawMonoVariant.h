#pragma once
// The raw gain's variant QuenlarRawMonoShaper, in functions of its own: a mono
// effect (one input bus and one output bus, both mono only), which a host runs
// on a stereo track as two instances, one per side. Its three named
// parameters all shape the sound, so a wrong value on either side shows:
//   y = s / (1 + 4 * Drive * |s|) + (Bias - 0.5), where s = 2 * Gain * x
// (defaults: Gain 0.5, Drive 0, Bias 0.5: the sound passes unchanged).
// Like the controllers of plugin frameworks, its controller keeps each value
// as a plain float in the parameter's own unit (dB, percent) and converts it
// back when asked (so a value read back may differ from the one set in its last
// bits), and it asks the host to read every value again (kParamValuesChanged)
// once the component's state is given to it.
//
// Component state, little-endian: "QRM1", then Gain, Drive and Bias as floats.

#include "pluginterfaces/base/funknown.h"

namespace rawmono {

// New objects (one reference held by the caller) of the processor
// (IComponent) and the edit controller (IEditController).
Steinberg::FUnknown* makeProcessor(const Steinberg::FUID& controllerId);
Steinberg::FUnknown* makeController();

// The effect's output for input x at normalised values gain, drive and bias.
float shape(float x, float gain, float drive, float bias);

} // namespace rawmono
