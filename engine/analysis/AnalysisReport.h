#pragma once
// The JSON of the analysis reports: metrics of a finished measurement and the
// recommendations derived from them. Pure functions; main thread.

#include "engine/analyzer/Measurer.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace quenlar::engine {

// `x` printed with six digits after the point, cut to its first k characters.
std::string cutNumber(double x, std::size_t k);

// The eight band shares under the band names.
nlohmann::json spectral8Json(const MixMetrics& m);

// The report's "metrics" object.
nlohmann::json metricsJson(const MixMetrics& m);

// The recommendations for a measured mix, in their fixed order. masterGain is
// the session's master fader gain (the clipping and headroom actions scale
// it); strips counts the tracks and buses of the measured graph.
nlohmann::json recommendationsJson(const MixMetrics& m, float masterGain, std::size_t strips);

} // namespace quenlar::engine
