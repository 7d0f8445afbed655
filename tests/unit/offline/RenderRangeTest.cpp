// The edges of the ranges every offline render agrees to cover.
#include "engine/offline/RenderRange.h"

#include "engine/offline/OfflineMessages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

using namespace quenlar::engine;

// Each case gives a start and a length with the refusal text renderRangeRefusal must return,
// nullptr meaning accepted. The cases accept lengths up to 2^31 - 1 and starts within 2^61 either
// side of zero.
TEST(RenderRange, LongestRangeAndTimelineEdges) {
    constexpr std::int64_t longest = (std::int64_t{1} << 31) - 1;
    // The start edge + longest is accepted, so the end of a range may pass 2^61. Only a start of
    // edge + 1 or -edge - 1 is refused as outside.
    constexpr std::int64_t edge = std::int64_t{1} << 61;
    constexpr std::int64_t i64max = std::numeric_limits<std::int64_t>::max();
    const char* tooLong = offline_msg::kRangeTooLong;
    const char* outside = offline_msg::kRangeOutsideTimeline;
    const struct {
        std::int64_t start, length;
        const char* refusal;
    } cases[] = {
        {0, 1, nullptr},
        {0, longest, nullptr},
        {edge, longest, nullptr},          // the last clip position, and the longest range from there
        {-edge, longest, nullptr},
        {0, longest + 1, tooLong},
        {0, i64max, tooLong},
        {edge + 1, 1, outside},
        {-edge - 1, 1, outside},
        {std::numeric_limits<std::int64_t>::min(), i64max, outside},
    };
    for (const auto& c : cases) {
        // The table has no labels, so each failure is tagged with its start and length.
        SCOPED_TRACE(::testing::Message() << c.start << " + " << c.length);
        // EXPECT_STREQ treats two null pointers as equal, so accepted cases compare nullptr with
        // nullptr.
        EXPECT_STREQ(renderRangeRefusal(c.start, c.length), c.refusal);
    }
}
