// Live and fresh processor instances: incremental parameter application, the
// re-creation of a live instance that no longer matches its record, the reset
// of a new instance, and fresh instances that leave the live ones alone.

#include "tests/support/EngineCoreTestAccess.h"
#include "tests/unit/render/TestDsp.h"

#include "engine/dsp/DspFactory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace quenlar::engine {
namespace {

using testing::TestDsp;

// Each test puts one track T into an EngineCore's records and builds snapshots through
// EngineCoreTestAccess; build(false) is a live build and build(true) a fresh one.
class LiveInstanceTest : public ::testing::Test {
protected:
    // A track with one insert of a built-in type and the given params.
    InsertRecord& addInsert(const std::string& type, json params) {
        TrackRecord t;
        t.id = "T";
        InsertRecord i;
        i.id = "ins";
        i.type = type;
        i.params = std::move(params);
        t.inserts = {i};
        access.tracks() = {t};
        // The reference points into access.tracks(), so edits to the record reach the next build;
        // it stays valid only while that vector is not reassigned or grown.
        return access.tracks()[0].inserts[0];
    }

    // core must be declared before access, since members initialise in declaration order and
    // access binds a reference to core.
    EngineCore core{nullptr};
    EngineCoreTestAccess access{core};
};

TEST_F(LiveInstanceTest, ParametersReachALiveProcessorOnlyWhenTheirValueChanges) {
    auto spy = std::make_shared<TestDsp>();
    access.liveInstances()["ins"] = spy;
    // A string, a bool and a null sit next to two numbers, one of them the integer 2, which
    // arrives as 2.0f.
    InsertRecord& record = addInsert("gain", json{{"a", 1.0}, {"b", 2}, {"s", "text"}, {"flag", true}, {"n", nullptr}});

    access.build(false);
    const std::vector<std::pair<std::string, float>> firstCalls = {{"a", 1.0f}, {"b", 2.0f}};
    EXPECT_EQ(spy->calls, firstCalls) << "numbers only, in key order";

    access.build(false);
    EXPECT_EQ(spy->calls.size(), 2u) << "nothing changed, nothing applied";

    // Only b changes, so exactly one call is added to the log.
    record.params["b"] = 2.5;
    access.build(false);
    ASSERT_EQ(spy->calls.size(), 3u);
    EXPECT_EQ(spy->calls[2], (std::pair<std::string, float>{"b", 2.5f}));

    // Both changes land in one build: the erased member sends no call, while the bypass flag
    // reaches the same spy that the snapshot holds.
    record.params.erase("a");
    record.bypassed = true;
    const auto g = access.build(false);
    EXPECT_EQ(spy->calls.size(), 3u) << "a member that disappears leaves the processor's value alone";
    EXPECT_TRUE(spy->bypassed.load());
    ASSERT_EQ(g->tracks[0].inserts.size(), 1u);
    EXPECT_EQ(g->tracks[0].inserts[0], spy);
    EXPECT_EQ(spy->resets, 0) << "a processor that may be playing is never reset";
}

TEST_F(LiveInstanceTest, ASettingTheRecordNoLongerHoldsGoesBackToTheProcessorsDefault) {
    // The reference: what a processor of the type holds when nothing was set.
    const json defaults = createDsp("delay")->params();
    ASSERT_TRUE(defaults.contains("mix"));
    // The chosen value always differs from the type's default, so the later return to the defaults
    // is observable.
    const double set = defaults["mix"].get<double>() == 0.25 ? 0.75 : 0.25;
    InsertRecord& record = addInsert("delay", json{{"mix", set}});
    access.build(false);
    const std::shared_ptr<IDsp> live = access.liveInstances()["ins"];
    EXPECT_NEAR(live->params()["mix"].get<double>(), set, 1e-6);

    // As an undo to a record from before the change leaves it.
    record.params.erase("mix");
    // With mix gone from the record, the build must restore the default on the existing instance
    // rather than replace it.
    access.build(false);
    EXPECT_EQ(access.liveInstances()["ins"], live) << "the same processor, put back";
    EXPECT_EQ(live->params(), defaults);
}

TEST_F(LiveInstanceTest, ANewInstanceStartsAtItsStoredParametersWithoutGliding) {
    // -60 dB is a factor of 10^(-60/20) = 0.001. Every sample of a full-scale 512-sample block
    // must already be at that level, so the new instance may not ramp toward it.
    addInsert("gain", json{{"gainDb", -60.0}});
    const auto g = access.build(false);
    ASSERT_EQ(g->tracks[0].inserts.size(), 1u);
    IDsp& gain = *g->tracks[0].inserts[0];
    std::vector<float> left(512, 1.0f), right(512, 1.0f);
    float* channels[2] = {left.data(), right.data()};
    gain.process(channels, 2, 512);
    const float expected = std::pow(10.0f, -60.0f / 20.0f);
    for (int i = 0; i < 512; ++i) {
        ASSERT_NEAR(left[static_cast<std::size_t>(i)], expected, 1e-6f) << "sample " << i;
        ASSERT_NEAR(right[static_cast<std::size_t>(i)], expected, 1e-6f) << "sample " << i;
    }
}

TEST_F(LiveInstanceTest, AnInstanceIsMadeAnewWhenItsTypeOrTheRateNoLongerMatches) {
    InsertRecord& record = addInsert("gain", json{{"gainDb", -6.0}});
    // liveInstance looks up or creates the instance for the record's id and keeps it in
    // liveInstances under that id.
    const std::shared_ptr<IDsp> first = access.liveInstance(record);
    ASSERT_TRUE(first);
    EXPECT_EQ(access.liveInstance(record), first) << "a matching record keeps its processor";

    record.type = "utility"; // an undo restored another type under the same id
    const std::shared_ptr<IDsp> second = access.liveInstance(record);
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_STREQ(second->type(), "utility");
    EXPECT_EQ(access.liveInstances()["ins"], second);

    // A changed sample rate alone makes the next call create a third instance, which the call
    // after it then keeps.
    access.sampleRate() = 96000.0;
    const std::shared_ptr<IDsp> third = access.liveInstance(record);
    EXPECT_NE(third, second);
    EXPECT_EQ(access.liveInstance(record), third);

    // The same for an instrument track whose instrument type changed.
    TrackRecord t;
    t.id = "I";
    t.instrument = "synth";
    access.tracks().push_back(t);
    const auto before = access.build(false)->tracks.back().instrument;
    ASSERT_TRUE(before);
    EXPECT_EQ(access.liveInstances()["I:instrument"], before);
    access.tracks().back().instrument = "keys";
    const auto after = access.build(false)->tracks.back().instrument;
    ASSERT_TRUE(after);
    EXPECT_STREQ(after->type(), "keys");
}

TEST_F(LiveInstanceTest, ARecordWithoutAProcessorIsMarkedMissingAndRetried) {
    // An unknown type leaves no processor in the snapshot, sets the record's missing flag and
    // stores no live instance. The next build tries again once the type is valid.
    InsertRecord& record = addInsert("no-such-type", json::object());
    auto g = access.build(false);
    EXPECT_TRUE(g->tracks[0].inserts.empty());
    EXPECT_TRUE(access.tracks()[0].inserts[0].missing);
    EXPECT_EQ(access.liveInstances().count("ins"), 0u);

    record.type = "gain";
    g = access.build(false);
    EXPECT_EQ(g->tracks[0].inserts.size(), 1u);
    EXPECT_FALSE(access.tracks()[0].inserts[0].missing);
}

TEST_F(LiveInstanceTest, FreshInstancesAreNewConfiguredAndLeaveTheLiveOnesAlone) {
    InsertRecord& record = addInsert("gain", json{{"gainDb", -12.0}});
    // The live build records what it applied for ins. The copy is compared after the fresh build
    // to show that those held settings stay untouched.
    const auto live = access.build(false);
    const std::shared_ptr<IDsp> liveGain = live->tracks[0].inserts[0];
    const json applied = access.heldSettings().at("ins").held();

    record.bypassed = true;
    record.params["gainDb"] = -24.0;
    // The fresh build sees the bypass and -24 dB, which must land on a new instance only.
    const auto fresh = access.build(true);
    ASSERT_EQ(fresh->tracks[0].inserts.size(), 1u);
    const std::shared_ptr<IDsp> freshGain = fresh->tracks[0].inserts[0];
    EXPECT_NE(freshGain, liveGain);
    EXPECT_TRUE(freshGain->bypassed.load());
    EXPECT_EQ(freshGain->params()["gainDb"], -24.0);

    EXPECT_EQ(access.liveInstances()["ins"], liveGain);
    EXPECT_FALSE(liveGain->bypassed.load());
    EXPECT_EQ(liveGain->params()["gainDb"], -12.0);
    EXPECT_EQ(access.heldSettings().at("ins").held(), applied);

    // Reset before use: the fresh processor plays its stored gain from the first sample.
    freshGain->bypassed.store(false);
    std::vector<float> mono(64, 1.0f);
    float* channels[1] = {mono.data()};
    freshGain->process(channels, 1, 64);
    EXPECT_NEAR(mono[0], std::pow(10.0f, -24.0f / 20.0f), 1e-6f);
}

} // namespace
} // namespace quenlar::engine
