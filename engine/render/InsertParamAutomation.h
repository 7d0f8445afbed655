#pragma once
// Part of the immutable playback graph, read by the mixer once per block.

#include <memory>
#include <string>

namespace quenlar::engine {

class IDsp;
struct AutomationCurve;

// An automation lane bound to one parameter of a processor of the graph's chains.
struct InsertParamAutomation {
    std::shared_ptr<IDsp> processor;
    std::string param; // the name given to IDsp::setParam
    std::shared_ptr<const AutomationCurve> curve;
};

} // namespace quenlar::engine
