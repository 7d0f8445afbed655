// Which recommendations a measured mix gets, in which order, with which words
// and actions.

#include "engine/analysis/AnalysisReport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace quenlar::engine {
namespace {

using json = nlohmann::json;

// A mix that calls for nothing: peaks at -6 dBFS, -14 loudness, wide enough,
// balanced, 12 dB of crest.
MixMetrics neutral() {
    // The baseline each case below changes only in the fields it names.
    MixMetrics m;
    m.peakDb = -6.0;
    m.lufsApprox = -14.0;
    m.correlation = 0.9;
    m.sideEnergy = 0.1;
    m.stereoWidth = 0.3;
    m.lowShare = m.lowMidShare = m.highMidShare = m.highShare = 0.25;
    m.crestDb = 12.0;
    return m;
}

// Reduces a recommendation list to its ids in order, so a case can compare the order as well as
// the set.
std::vector<std::string> ids(const json& list) {
    std::vector<std::string> out;
    for (const json& r : list)
        out.push_back(r["id"]);
    return out;
}

TEST(AnalysisReport, RecommendationsForKnownMixes) {
    struct Case {
        std::string name;
        std::function<void(MixMetrics&)> change;
        std::size_t strips;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"neutral", [](MixMetrics&) {}, 2, {}},
        {"clipping, never crushed or headroom",
         [](MixMetrics& m) { m.clippedFrames = 3, m.peakDb = 0.0, m.crestDb = 2.0; }, 2, {"clipping"}},
        {"peak within 1 dB", [](MixMetrics& m) { m.peakDb = -0.5; }, 2, {"headroom"}},
        {"peak at exactly -1 dB", [](MixMetrics& m) { m.peakDb = -1.0; }, 2, {}},
        {"loud", [](MixMetrics& m) { m.lufsApprox = -8.5; }, 2, {"too-loud"}},
        {"quiet", [](MixMetrics& m) { m.lufsApprox = -30.0; }, 2, {"too-quiet"}},
        {"anti-phase", [](MixMetrics& m) { m.correlation = -0.5; }, 2, {"phase"}},
        {"low correlation without side signal", [](MixMetrics& m) { m.correlation = 0.0, m.sideEnergy = 0.0; }, 2,
         {}},
        {"mono with two strips", [](MixMetrics& m) { m.stereoWidth = 0.01; }, 2, {"narrow"}},
        {"mono with one strip", [](MixMetrics& m) { m.stereoWidth = 0.01; }, 1, {}},
        {"bass heavy", [](MixMetrics& m) { m.lowShare = 0.61; }, 2, {"low-heavy"}},
        {"bright", [](MixMetrics& m) { m.highShare = 0.51; }, 2, {"bright"}},
        {"dense", [](MixMetrics& m) { m.crestDb = 5.0; }, 2, {"crushed"}},
        {"everything at once, in table order",
         [](MixMetrics& m) {
             // clippedFrames stays unset, so the -0.2 dB peak gives "headroom" rather than
             // "clipping", and three strips let "narrow" fire.
             m.peakDb = -0.2, m.lufsApprox = -6.0, m.correlation = 0.1, m.stereoWidth = 0.0, m.lowShare = 0.7,
             m.highShare = 0.55, m.crestDb = 4.0;
         },
         3, {"headroom", "too-loud", "phase", "narrow", "low-heavy", "bright", "crushed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MixMetrics m = neutral();
        c.change(m);
        // The master gain is fixed at 1.0, so only the metrics and the strip count choose the
        // list.
        EXPECT_EQ(ids(recommendationsJson(m, 1.0f, c.strips)), c.expected);
    }
}

TEST(AnalysisReport, WordingAndActions) {
    MixMetrics loud = neutral();
    loud.lufsApprox = -8.123456;
    loud.crestDb = 5.4321;
    loud.peakDb = -0.5;
    // A master gain of 0.5 makes the headroom action scale it by 0.85, to 0.425.
    const json list = recommendationsJson(loud, 0.5f, 2);
    ASSERT_EQ(ids(list), (std::vector<std::string>{"headroom", "too-loud", "crushed"}));
    json headroom = json::parse(R"({"id":"headroom","category":"levels","severity":"medium","confidence":0.7,
        "title":"Very little headroom",
        "explanation":"Peak level is within 1 dB of full scale; leave headroom for mastering."})");
    headroom["action"] = {{"method", "session.setMaster"}, {"params", {{"gain", 0.5f * 0.85f}}}};
    EXPECT_EQ(list[0], headroom);
    // The loudness and crest values check rounding to two decimals: -8.123456 becomes -8.12 and
    // 5.4321 becomes 5.43.
    EXPECT_EQ(list[1]["explanation"], "Integrated loudness \u2248 -8.12 LUFS (approx). Streaming platforms "
                                      "normalize to about -14 LUFS; consider trimming the master.");
    EXPECT_EQ(list[2]["explanation"],
              "Crest factor is 5.43 dB; heavy limiting or dense material leaves little transient contrast.");

    MixMetrics quiet = neutral();
    quiet.lufsApprox = -31.5;
    quiet.correlation = 0.05;
    // Loudness prints to two decimals, but correlation prints to three below (0.05 becomes 0.050).
    // The baseline's side energy lets the low correlation count.
    EXPECT_EQ(recommendationsJson(quiet, 1.0f, 2)[0]["explanation"],
              "Integrated loudness \u2248 -31.50 LUFS (approx); raising the master would better use the available "
              "range.");
    EXPECT_EQ(recommendationsJson(quiet, 1.0f, 2)[1]["explanation"],
              "Left/right correlation is low (0.050); the mix may lose energy in mono playback.");
}

TEST(AnalysisReport, ClippingActionBringsThePeakToMinus1dBButNotBelow005) {
    struct Case {
        double peakDb;
        float masterGain;
    };
    for (const Case c : {Case{0.0, 1.0f}, Case{2.5, 2.0f}, Case{40.0, 1.0f}}) {
        SCOPED_TRACE(c.peakDb);
        MixMetrics m = neutral();
        m.clippedFrames = 1234;
        m.peakDb = c.peakDb;
        // With one strip and a neutral baseline, clipping is the only recommendation, so index 0
        // is it.
        const json r = recommendationsJson(m, c.masterGain, 1)[0];
        EXPECT_EQ(r["explanation"],
                  "1234 samples exceed 0 dBFS. Reduce the master gain to restore ~1 dB of headroom.");
        EXPECT_EQ(r["severity"], "high");
        EXPECT_EQ(r["action"]["method"], "session.setMaster");
        // Worked cases: peak 0 at gain 1 gives 10^(-1/20) ≈ 0.891. Peak 2.5 at gain 2 gives
        // 2·10^(-3.5/20) ≈ 1.337. Peak 40 gives ≈ 0.0089, which the 0.05 floor lifts.
        const double expected = std::max(c.masterGain * std::pow(10.0, -(c.peakDb + 1.0) / 20.0), 0.05);
        EXPECT_NEAR(r["action"]["params"]["gain"].get<double>(), expected, 1e-6);
    }
}

} // namespace
} // namespace quenlar::engine
