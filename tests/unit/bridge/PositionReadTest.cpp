// Sample positions read from a request: every command's position reads hold
// the value to the one position range, [-2^61, 2^61], whatever JSON integer
// arrives; the checked read still refuses what lies beyond int64.

#include "bridge/JsonNumbers.h"
#include "bridge/Params.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

using namespace quenlar::bridge;
using json = nlohmann::json;

namespace {

constexpr std::int64_t kLimit = std::int64_t{1} << 61;
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

// The position range by its definition.
std::int64_t held(std::int64_t v) { return v > kLimit ? kLimit : (v < -kLimit ? -kLimit : v); }

struct PositionCase {
    const char* what;
    json value;
    std::optional<std::int64_t> position;        // Params::position
    std::optional<std::int64_t> checkedPosition; // Params::checkedPosition
};

} // namespace

TEST(PositionRead, EveryIntegerIsHeldToThePositionRange) {
    const PositionCase cases[] = {
        {"zero", json(0), 0, 0},
        {"a small position", json(44100), 44100, 44100},
        {"a small negative position", json(-7), -7, -7},
        {"just inside the range", json(kLimit - 1), kLimit - 1, kLimit - 1},
        {"the top of the range", json(kLimit), kLimit, kLimit},
        {"just above the range", json(kLimit + 1), kLimit, kLimit},
        {"the bottom of the range", json(-kLimit), -kLimit, -kLimit},
        {"just below the range", json(-kLimit - 1), -kLimit, -kLimit},
        {"the int64 maximum", json(kInt64Max), kLimit, kLimit},
        {"the int64 minimum", json(kInt64Min), -kLimit, -kLimit},
        {"an unsigned value beyond int64", json(std::numeric_limits<std::uint64_t>::max()), kLimit, std::nullopt},
        {"a float is no integer", json(12.0), std::nullopt, std::nullopt},
        {"a string is no integer", json("12"), std::nullopt, std::nullopt},
    };
    for (const PositionCase& c : cases) {
        SCOPED_TRACE(c.what);
        const json params{{"at", c.value}};
        const Params p(params);
        EXPECT_EQ(p.position("at"), c.position);
        EXPECT_EQ(p.checkedPosition("at"), c.checkedPosition);
        if (c.value.is_number()) {
            // The number form every reader shares: saturated to int64, then held.
            EXPECT_EQ(saturatingPosition(c.value), held(saturatingInt64(c.value)));
        }
    }
    EXPECT_EQ(Params(json::object()).position("at"), std::nullopt);
}

TEST(PositionRead, ClampPositionIsTheRangeItself) {
    for (const std::int64_t v : {kInt64Min, -kLimit - 1, -kLimit, std::int64_t{-1}, std::int64_t{0}, kLimit - 1,
                                 kLimit, kLimit + 1, kInt64Max})
        EXPECT_EQ(clampPosition(v), held(v)) << v;
    EXPECT_EQ(kMaxPosition, kLimit);
}
