/*
 * Builds the catalogue by creating one processor of each built-in type through createDsp. It reads
 * that processor's parameter table to list each entry's name, range and default. It then drops the
 * processor once its entry is written.
 */
#include "engine/dsp/DspCatalog.h"

#include "engine/dsp/DspBase.h"
#include "engine/dsp/DspFactory.h"

namespace quenlar::engine {

nlohmann::json dspCatalogJson() {
    nlohmann::json catalog = nlohmann::json::array();
    for (const char* type : kBuiltInDspTypes) {
        const std::shared_ptr<IDsp> dsp = createDsp(type);
        nlohmann::json params = nlohmann::json::array();
        // The floats are widened to double so the JSON holds their exact values.
        for (const ParamSpec& spec : static_cast<const DspBase&>(*dsp).paramSpecs())
            params.push_back({{"name", spec.name},
                              {"min", static_cast<double>(spec.min)},
                              {"max", static_cast<double>(spec.max)},
                              {"default", static_cast<double>(spec.def)}});
        catalog.push_back({{"type", type}, {"params", std::move(params)}});
    }
    return catalog;
}

} // namespace quenlar::engine
