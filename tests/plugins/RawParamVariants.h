#pragma once
// Copies of the raw test plugin (RawGainPlugin.cpp) whose parameters carry the
// roles VST3 gives them, each with a processor and an edit controller of its
// own (RawParamVariants.cpp). Every one is a stereo gain (parameter 0, "Gain",
// scaling by 0..2) and keeps in its state a log of what it was sent, which a
// restored state does not overwrite:
// - programs: a program-change parameter (1, "Program", three programs) whose
//   every write loads a program: the program's gain, and the state's "grid"
//   (a word of toggles no parameter holds) cleared. The processor reports the
//   values a program load gives as output parameter changes.
// - midiMapped: the gain, visible and automatable, is also driven by the mod
//   wheel of the first channel (IMidiMapping); 2,079 parameters the controller
//   maps to the other MIDI controllers ("MIDI CC <channel>|<controller>", no
//   flags, as one plugin framework makes them) and one hidden parameter (2,
//   "Hidden"); every write of them is a MIDI event the plugin would act on,
//   and is counted.
// - meters: read-only parameters written every block (1 "Level", the mean
//   magnitude of the input; 2 "Peak", its largest magnitude; 3 "Gain", the
//   gain), and two writable parameters that share a name (4 and 5, "Trim");
//   every write to a read-only parameter is counted.
// - midiOnly: no audio buses, one MIDI input.

#include "pluginterfaces/base/funknown.h"

namespace rawparams {

enum class Kind { programs, midiMapped, meters, midiOnly };

// New objects (one reference held by the caller) of the variant's processor
// (IComponent) and edit controller (IEditController).
Steinberg::FUnknown* makeProcessor(Kind kind, const Steinberg::FUID& controllerId);
Steinberg::FUnknown* makeController(Kind kind);

} // namespace rawparams
