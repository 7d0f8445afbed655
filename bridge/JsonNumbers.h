#pragma once
// JSON numbers read as integers: saturating (the fraction cut off toward zero,
// values beyond the target range and infinities held to it, NaN read as 0;
// callers check first that the value is a number), or checked (false for a
// value that is no number of the kind or lies outside the range); and the one
// range every sample position, length and offset is held to, on entry from a
// command and from a project document alike.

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

// The largest sample position, length or offset the engine holds (2^61: about
// 95,000 years at 768 kHz). Sums and differences of a few such values stay
// inside int64, so positions held to it never overflow.
inline constexpr std::int64_t kMaxPosition = std::int64_t{1} << 61;

inline std::int64_t clampPosition(std::int64_t value) {
    return std::clamp(value, -kMaxPosition, kMaxPosition);
}

// A position read from a JSON number: saturated to int64, then held to the position range.
inline std::int64_t saturatingPosition(const nlohmann::json& value) {
    return clampPosition(saturatingInt64(value));
}

inline int saturatingInt(const nlohmann::json& value) {
    return static_cast<int>(std::clamp<std::int64_t>(saturatingInt64(value), std::numeric_limits<int>::min(),
                                                     std::numeric_limits<int>::max()));
}

// A JSON integer that fits int64 (unsigned values above it do not).
inline bool readInt64(const nlohmann::json& value, std::int64_t& out) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return false;
        out = static_cast<std::int64_t>(u);
        return true;
    }
    if (!value.is_number_integer())
        return false;
    out = value.get<std::int64_t>();
    return true;
}

// Any JSON number, its fraction cut off toward zero, when it lies within int64.
inline bool readTruncatedInt64(const nlohmann::json& value, std::int64_t& out) {
    if (value.is_number_integer())
        return readInt64(value, out);
    if (!value.is_number_float())
        return false;
    const double d = std::trunc(value.get<double>());
    // 2^63 is exactly representable; every double below it converts.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
        return false;
    out = static_cast<std::int64_t>(d);
    return true;
}

} // namespace quenlar::bridge
