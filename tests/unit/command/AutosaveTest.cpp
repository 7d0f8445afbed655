// When an autosave pass writes: autosave on, unwritten changes, and at least
// the interval since the last successful write.

#include "engine/command/Autosave.h"

#include <gtest/gtest.h>

#include <limits>

namespace quenlar::engine {
namespace {

struct DueCase {
    const char* name;
    bool enabled;
    bool unsaved;
    std::int64_t lastWriteMs; // negative: never written
    std::int64_t intervalMs;
    std::int64_t nowMs;
    bool due;
};

TEST(Autosave, DueOnlyWhenOnUnwrittenAndTheIntervalHasPassed) {
    // The last row pairs a write at 4000 with kMax as the interval, a sum past the int64 range,
    // and still expects due to be false.
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const DueCase cases[] = {
        {"off", false, true, -1, 1000, 5000, false},
        {"nothing unwritten", true, false, -1, 1000, 5000, false},
        {"first pass after the interval from the clock's start", true, true, -1, 1000, 1000, true},
        {"first pass before the interval from the clock's start", true, true, -1, 1000, 999, false},
        {"one interval after the last write", true, true, 4000, 1000, 5000, true},
        {"just inside the interval", true, true, 4000, 1000, 4999, false},
        {"an interval never reached", true, true, 4000, kMax, 5000, false},
    };
    for (const DueCase& c : cases) {
        // A fresh Autosave for each row keeps one row's written() call from reaching the next.
        Autosave autosave;
        autosave.enabled = c.enabled;
        autosave.intervalMs = c.intervalMs;
        // A negative lastWriteMs skips written(), so the interval counts from the clock's zero:
        // with an interval of 1000 the pass is due at now 1000 and not at 999.
        if (c.lastWriteMs >= 0)
            autosave.written(c.lastWriteMs);
        // The case name goes into the failure message so a failing row can be found.
        EXPECT_EQ(autosave.due(c.unsaved, c.nowMs), c.due) << c.name;
    }
}

TEST(Autosave, StartsOffWithAThirtySecondInterval) {
    const Autosave autosave;
    EXPECT_FALSE(autosave.enabled);
    EXPECT_TRUE(autosave.path.empty());
    EXPECT_EQ(autosave.intervalMs, 30000);
}

} // namespace
} // namespace quenlar::engine
