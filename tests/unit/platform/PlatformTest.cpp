#include "engine/platform/Activity.h"
#include "engine/platform/WindowBehaviour.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

using namespace quenlar::engine;

TEST(Platform, ActiveSpaceBehaviourBits) {
    struct Case {
        std::uint64_t old, expected;
    } cases[] = {
        {0x0, 0x102},
        {0x1, 0x102},          // "join all spaces" is dropped
        {0x3, 0x102},
        {0x80, 0x182},         // the full-screen primary bit is kept
        {0x102, 0x102},        // applying twice changes nothing
        {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFEull},
    };
    for (const auto& c : cases)
        EXPECT_EQ(activeSpaceBehaviour(c.old), c.expected) << std::hex << c.old;
    applyActiveSpaceBehaviour(nullptr); // a null handle is ignored
}

TEST(Platform, LatencyCriticalActivityLowersTimerSlackOnce) {
    ASSERT_TRUE(holdLatencyCriticalActivity("first"));
    EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), 1);
    // A later call keeps the activity and answers at once.
    prctl(PR_SET_TIMERSLACK, 50000UL, 0, 0, 0);
    EXPECT_TRUE(holdLatencyCriticalActivity("second"));
    EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), 50000);
}
