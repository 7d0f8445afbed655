#pragma once
// Sums and differences of sample positions that hold to the int64 range
// instead of overflowing.

#include "bridge/JsonNumbers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace quenlar::engine {

// The position range of bridge/JsonNumbers.h: commands, the document reader
// and the playback path all hold positions to this one range.
inline constexpr std::int64_t kMaxSamplePosition = bridge::kMaxPosition;
using bridge::clampPosition;

// Whether a stored position, length or offset lies in the position range.
inline bool withinPositionRange(std::int64_t value) {
    return value >= -kMaxSamplePosition && value <= kMaxSamplePosition;
}

inline std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return out;
}

inline std::int64_t saturatingSub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out))
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return out;
}

} // namespace quenlar::engine

namespace quenlar::engine {

// a + b into out; false (out untouched) when the sum leaves the int64 range.
inline bool checkedAdd(std::int64_t a, std::int64_t b, std::int64_t& out) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return false;
    out = sum;
    return true;
}

// a - b into out; false (out untouched) when the difference leaves the int64 range.
inline bool checkedSub(std::int64_t a, std::int64_t b, std::int64_t& out) {
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(a, b, &difference))
        return false;
    out = difference;
    return true;
}

// a * b into out; false (out untouched) when the product leaves the int64 range.
inline bool checkedMul(std::int64_t a, std::int64_t b, std::int64_t& out) {
    std::int64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product))
        return false;
    out = product;
    return true;
}

} // namespace quenlar::engine

namespace quenlar::engine {

// v rounded to the nearest integer, halves away from zero, held to the int64
// range (NaN reads as 0).
inline std::int64_t roundedInt64(double v) {
    const double r = std::round(v);
    if (std::isnan(r))
        return 0;
    if (r >= 9.2233720368547758e18)
        return std::numeric_limits<std::int64_t>::max();
    if (r <= -9.2233720368547758e18)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

} // namespace quenlar::engine
