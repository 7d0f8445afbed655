/*
 * Reads a VST3 edit controller's parameters into engine roles. The MIDI mapping is queried once,
 * then each parameter's flags, together with that set, pick its role. The result is keyed by
 * parameter ID, so callers look roles up by ID rather than by list position.
 */
#include "engine/plugin_host/Vst3ControllerRoles.h"

#include "pluginterfaces/vst/ivstmidicontrollers.h"

namespace quenlar::engine {

using namespace Steinberg;
using namespace Steinberg::Vst;

std::set<ParamID> vst3MidiMappedParameters(IEditController& controller) {
    std::set<ParamID> mapped;
    IMidiMapping* mapping = nullptr;
    // A controller without IMidiMapping gives an empty set, so no parameter is hidden for carrying
    // a controller.
    if (controller.queryInterface(IMidiMapping::iid, reinterpret_cast<void**>(&mapping)) != kResultOk ||
        mapping == nullptr)
        return mapped;
    // Only bus 0 is asked, on all 16 channels and every controller number below kCountCtrlNumber;
    // an ID mapped on several channels lands in the set once.
    for (int16 channel = 0; channel < 16; ++channel)
        for (CtrlNumber cc = 0; cc < kCountCtrlNumber; ++cc) {
            ParamID id = 0;
            if (mapping->getMidiControllerAssignment(0, channel, cc, id) == kResultTrue)
                mapped.insert(id);
        }
    // The reference queryInterface handed out is given back once, after both loops end.
    mapping->release();
    return mapped;
}

ParamRole vst3ParameterRole(const ParameterInfo& info, const std::set<ParamID>& midiMapped) {
    const bool controllerOnly =
        (info.flags & ParameterInfo::kCanAutomate) == 0 && midiMapped.contains(info.id);
    // Hidden is checked first and wins: a parameter flagged both hidden and read-only is hidden,
    // and a non-automatable one mapped to controller 1 is hidden too.
    if ((info.flags & ParameterInfo::kIsHidden) != 0 || controllerOnly)
        return ParamRole::hidden;
    if ((info.flags & ParameterInfo::kIsReadOnly) != 0)
        return ParamRole::readOnly;
    if ((info.flags & ParameterInfo::kIsProgramChange) != 0)
        return ParamRole::program;
    return ParamRole::setting;
}

std::map<ParamID, ParamRole> vst3ControllerRoles(IEditController& controller) {
    const std::set<ParamID> midiMapped = vst3MidiMappedParameters(controller);
    std::map<ParamID, ParamRole> roles;
    // A parameter whose info cannot be read is left out of the map.
    for (int32 i = 0; i < controller.getParameterCount(); ++i) {
        ParameterInfo info{};
        if (controller.getParameterInfo(i, info) == kResultOk)
            roles[info.id] = vst3ParameterRole(info, midiMapped);
    }
    return roles;
}

} // namespace quenlar::engine
