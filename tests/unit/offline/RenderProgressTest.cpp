// Progress payloads, the 200 ms throttle and the stem counters.
#include "engine/offline/RenderProgress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using namespace quenlar::engine;
using nlohmann::json;

TEST(RenderProgress, PayloadsThrottleAndStemCounters) {
    RenderProgress progress;
    progress.report("rendering", 0, 10, false); // no sink: nothing happens, nothing fails

    // The test's clock stands still between reports unless moved, so the throttle
    // sees the times written here however slowly this thread is scheduled.
    std::int64_t nowNs = 1'000'000'000;
    progress.setClock([&] { return nowNs; });
    std::vector<json> seen;
    progress.setSink([&](const json& payload) { seen.push_back(payload); });
    progress.report("rendering", 0, 100, false);
    nowNs += 199'999'999;
    progress.report("rendering", 10, 100, true);  // within 200 ms of the last: dropped
    progress.report("verifying", 100, 100, false); // unthrottled: always sent
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (json{{"phase", "rendering"}, {"framesDone", 0}, {"framesTotal", 100}}));
    EXPECT_EQ(seen[1], (json{{"phase", "verifying"}, {"framesDone", 100}, {"framesTotal", 100}}));

    nowNs += 200'000'000;
    progress.report("rendering", 20, 100, true); // 200 ms after the last report
    nowNs += 100'000'000;
    progress.report("rendering", 30, 100, true); // dropped, and does not move the last report time
    nowNs += 100'000'000;
    progress.report("rendering", 40, 100, true); // 200 ms after the report of 20 frames
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[2]["framesDone"], 20);
    EXPECT_EQ(seen[3]["framesDone"], 40);

    progress.setStem(2, 5);
    progress.report("preparing", 0, 0, false);
    EXPECT_EQ(seen.back(), (json{{"phase", "preparing"}, {"framesDone", 0}, {"framesTotal", 0}, {"stemIndex", 2},
                                 {"stemCount", 5}}));
    progress.setStem(0, 0);
    progress.report("encoding", 0, 0, false);
    EXPECT_FALSE(seen.back().contains("stemIndex"));
    EXPECT_FALSE(seen.back().contains("stemCount"));
}
