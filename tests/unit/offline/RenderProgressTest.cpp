// Progress payloads, the 200 ms throttle and the stem counters.
#include "engine/offline/RenderProgress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

using namespace quenlar::engine;
using nlohmann::json;

TEST(RenderProgress, PayloadsThrottleAndStemCounters) {
    RenderProgress progress;
    progress.report("rendering", 0, 10, false); // no sink: nothing happens, nothing fails

    std::vector<json> seen;
    progress.setSink([&](const json& payload) { seen.push_back(payload); });
    progress.report("rendering", 0, 100, false);
    progress.report("rendering", 10, 100, true);  // within 200 ms of the last: dropped
    progress.report("verifying", 100, 100, false); // unthrottled: always sent
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (json{{"phase", "rendering"}, {"framesDone", 0}, {"framesTotal", 100}}));
    EXPECT_EQ(seen[1], (json{{"phase", "verifying"}, {"framesDone", 100}, {"framesTotal", 100}}));

    std::this_thread::sleep_for(std::chrono::milliseconds(210));
    progress.report("rendering", 20, 100, true); // 200 ms after the last report
    progress.report("rendering", 30, 100, true); // dropped, and does not move the last report time
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2]["framesDone"], 20);

    progress.setStem(2, 5);
    progress.report("preparing", 0, 0, false);
    EXPECT_EQ(seen.back(), (json{{"phase", "preparing"}, {"framesDone", 0}, {"framesTotal", 0}, {"stemIndex", 2},
                                 {"stemCount", 5}}));
    progress.setStem(0, 0);
    progress.report("encoding", 0, 0, false);
    EXPECT_FALSE(seen.back().contains("stemIndex"));
    EXPECT_FALSE(seen.back().contains("stemCount"));
}
