// The cached analysis graph: reused while the session and its rate stay the
// same and it keeps being used, rebuilt otherwise; and the report history.

#include "engine/analysis/MixAnalysis.h"
#include "engine/render/GraphSnapshot.h"

#include <gtest/gtest.h>

#include <string>

namespace quenlar::engine {
namespace {

// Timestamps passed to baseGraphLocked are in nanoseconds, so 30 * kSecond is thirty seconds.
constexpr std::int64_t kSecond = 1'000'000'000;

// A graph builder that counts its builds in `builds`.
MixAnalysis::GraphBuilder countingBuilder(int& builds) {
    // The lambda captures the counter by reference, so `builds` must outlive every call of the
    // returned builder. Each test declares it before the builder.
    return [&builds]() -> std::shared_ptr<const GraphSnapshot> {
        ++builds;
        return std::make_shared<GraphSnapshot>();
    };
}

// Each case starts from a fresh cache whose first call (revision 7, 44100 Hz, time 0) builds once.
// The second call must either return that same graph with one build, or a new one with two. At 30
// s minus 1 ns the graph is still reused, and at exactly 30 s it is rebuilt.
TEST(MixAnalysis, CachedGraphIsReusedUntilRevisionRateOrThirtySecondsChange) {
    struct Case {
        std::string name;
        std::uint64_t revision;
        double rate;
        std::int64_t secondCallNs;
        bool rebuilt;
    };
    const Case cases[] = {
        {"same revision and rate, soon after", 7, 44100.0, 1 * kSecond, false},
        {"just under 30 s after", 7, 44100.0, 30 * kSecond - 1, false},
        {"30 s after", 7, 44100.0, 30 * kSecond, true},
        {"an edit in between", 8, 44100.0, 1 * kSecond, true},
        {"another rate", 7, 48000.0, 1 * kSecond, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MixAnalysis jobs;
        int builds = 0;
        const auto build = countingBuilder(builds);
        const auto first = jobs.baseGraphLocked(7, 44100.0, 0, build);
        const auto second = jobs.baseGraphLocked(c.revision, c.rate, c.secondCallNs, build);
        EXPECT_EQ(builds, c.rebuilt ? 2 : 1);
        // Pointer equality shows that the very same snapshot object was handed back.
        EXPECT_EQ(first == second, !c.rebuilt);
    }
}

TEST(MixAnalysis, EveryUseRestartsTheThirtySeconds) {
    MixAnalysis jobs;
    int builds = 0;
    const auto build = countingBuilder(builds);
    // Calls land at 0, 20, 40, 60, 80 and 100 s. Each gap of 20 s is under thirty, so the graph
    // survives a 100 s span with one build.
    for (std::int64_t t = 0; t <= 100 * kSecond; t += 20 * kSecond)
        jobs.baseGraphLocked(1, 44100.0, t, build);
    EXPECT_EQ(builds, 1);
}

TEST(MixAnalysis, DropReportsWhetherAGraphWasCachedAndForcesARebuild) {
    MixAnalysis jobs;
    int builds = 0;
    const auto build = countingBuilder(builds);
    // Dropping an empty cache reports false. Once a graph is built it reports true, and only once.
    EXPECT_FALSE(jobs.dropCacheLocked());
    jobs.baseGraphLocked(1, 44100.0, 0, build);
    EXPECT_TRUE(jobs.dropCacheLocked());
    EXPECT_FALSE(jobs.dropCacheLocked());
    // The same revision, rate and time still rebuild after a drop, giving two builds.
    jobs.baseGraphLocked(1, 44100.0, 0, build);
    EXPECT_EQ(builds, 2);
}

TEST(MixAnalysis, HistoryKeepsTheLastTwentyOldestFirst) {
    MixAnalysis jobs;
    for (int i = 1; i <= 21; ++i)
        jobs.appendReportLocked({{"n", i}});
    const auto& reports = jobs.reportsLocked();
    ASSERT_EQ(reports.size(), 20u);
    for (std::size_t k = 0; k < reports.size(); ++k)
        EXPECT_EQ(reports[k]["n"], static_cast<int>(k) + 2);
}

} // namespace
} // namespace quenlar::engine
