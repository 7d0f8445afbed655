#pragma once
// The roles of a VST3 edit controller's parameters (PluginParameters.h): from
// each parameter's flags and the controller's MIDI mapping. One reading for
// every way the engine hosts a VST3 plugin: its own VST3 code and JUCE's.

#include "engine/plugin_host/PluginParameters.h"

#include "pluginterfaces/vst/ivsteditcontroller.h"

#include <map>
#include <set>

namespace quenlar::engine {

// The parameters the controller maps to MIDI controllers of its first event
// input (every channel, every controller VST3 numbers).
std::set<Steinberg::Vst::ParamID> vst3MidiMappedParameters(Steinberg::Vst::IEditController& controller);

// Hidden (kIsHidden, or there only to carry a MIDI controller: mapped to one
// and not automatable), else read-only (kIsReadOnly), else the program change
// (kIsProgramChange), else a setting. A visible, automatable parameter that a
// controller also drives (a gain on controller 7, a cutoff on the mod wheel)
// is a setting.
ParamRole vst3ParameterRole(const Steinberg::Vst::ParameterInfo& info,
                            const std::set<Steinberg::Vst::ParamID>& midiMapped);

// Every parameter the controller lists, by ID. Message thread.
std::map<Steinberg::Vst::ParamID, ParamRole> vst3ControllerRoles(Steinberg::Vst::IEditController& controller);

} // namespace quenlar::engine
