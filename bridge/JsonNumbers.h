#pragma once
// JSON numbers read as integers the way requests read them: the fraction cut
// off toward zero, values beyond the target range (and infinities) held to it,
// NaN read as 0. Callers check first that the value is a number.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace quenlar::bridge {

inline std::int64_t saturatingInt64(const nlohmann::json& value) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    const double d = value.get<double>();
    if (std::isnan(d))
        return 0;
    if (d >= 9.2233720368547758e18)
        return kMax;
    if (d <= -9.2233720368547758e18)
        return kMin;
    return static_cast<std::int64_t>(d);
}

inline int saturatingInt(const nlohmann::json& value) {
    return static_cast<int>(std::clamp<std::int64_t>(saturatingInt64(value), std::numeric_limits<int>::min(),
                                                     std::numeric_limits<int>::max()));
}

} // namespace quenlar::bridge
