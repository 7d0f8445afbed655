/*
 * Fills a plain PClassInfo from a class id and a UTF-16 name, and gives the gain that a
 * reset-on-activate processor keeps after setActive.
 */
#include "RawActivationVariant.h"

#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"

#include <cstring>

namespace rawgain {

void describeClassInAscii(const Steinberg::FUID& id, bool processor, const Steinberg::char16* name,
                          Steinberg::PClassInfo& info) {
    info = Steinberg::PClassInfo();
    id.toTUID(info.cid);
    info.cardinality = Steinberg::PClassInfo::kManyInstances;
    std::strcpy(info.category, processor ? kVstAudioEffectClass : kVstComponentControllerClass);
    std::size_t i = 0;
    // Copying stops after kNameSize - 1 characters, so info.name[i] = 0 stays in bounds; each
    // char16 is narrowed to one char.
    for (; name[i] != 0 && i + 1 < Steinberg::PClassInfo::kNameSize; ++i)
        info.name[i] = static_cast<char>(name[i]);
    info.name[i] = 0;
}

float gainAfterActivation(bool activated, float gain, float defaultGain) { return activated ? defaultGain : gain; }

} // namespace rawgain
