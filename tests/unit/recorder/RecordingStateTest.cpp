// "session.getRecordingState" over a recorder and a MIDI capture driven directly.
#include "bridge/ErrorCodes.h"
#include "engine/engine_core/EngineCore.h"
#include "engine/session/SessionMessages.h"
#include "tests/support/EngineCoreTestAccess.h"
#include "tests/unit/recorder/RecorderTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using quenlar::engine::CapturedMidiEvent;
using quenlar::engine::EngineCore;
using quenlar::engine::EngineCoreTestAccess;
using quenlar::engine::runMethod;

TEST(RecordingState, IdleEngineReportsNothingAndRefusesBadBuckets) {
    // Runs with no recorder take, no armed track and no MIDI capture, so every list in the reply
    // is empty and the count-in is 0.
    EngineCore core(nullptr);
    std::string code, message;
    const auto state = runMethod(core, "session.getRecordingState", nlohmann::json::object(), code, message);
    EXPECT_TRUE(code.empty());
    EXPECT_EQ(state["recording"], false);
    EXPECT_EQ(state["takes"], nlohmann::json::array());
    EXPECT_EQ(state["midi"], nlohmann::json::array());
    EXPECT_EQ(state["countInRemainingSamples"], 0);

    // A string for "buckets" is refused with kBadParams and the buckets message, while any number,
    // even a negative or huge one, is accepted in the next test.
    runMethod(core, "session.getRecordingState", {{"buckets", "many"}}, code, message);
    EXPECT_EQ(code, quenlar::errors::kBadParams);
    EXPECT_EQ(message, quenlar::engine::session_msg::kRecordingStateBuckets);
}

TEST(RecordingState, LiveAudioPeaksFoldIntoClampedBuckets) {
    recorder_test::TempDir dir;
    EngineCore core(nullptr);
    EngineCoreTestAccess access(core);
    std::string error;
    ASSERT_TRUE(access.recorder().start({{"track-a", 0, dir.file("a.wav"), 1}}, 48000.0, 0, 300, error));
    // 256 frames at 0.5 then 44 at -0.25: pairs (0, 0.5) and (-0.25, 0).
    std::vector<float> in(300, 0.5f);
    for (int i = 256; i < 300; ++i)
        in[static_cast<std::size_t>(i)] = -0.25f;
    const float* inputs[1] = {in.data()};
    access.recorder().captureBlock(inputs, 1, 0, 300);
    // Waits before querying, so the take's length reads the full 300 frames.
    recorder_test::waitForFrames(access.recorder(), 0, 300);

    struct Case {
        nlohmann::json buckets;
        int expected;
    };
    // Each case maps a requested bucket count to the one reported: 3 and -7.5 are raised to 8,
    // 100000 and 1e300 are capped at 4096, and the null case sends no key and gets the default of
    // 256.
    const Case cases[] = {{3, 8}, {100000, 4096}, {1e300, 4096}, {-7.5, 8}, {nullptr, 256}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.buckets.dump());
        std::string code, message;
        nlohmann::json params = nlohmann::json::object();
        // Leaving the key out entirely, rather than sending null, is what exercises the default.
        if (!c.buckets.is_null())
            params["buckets"] = c.buckets;
        const auto state = runMethod(core, "session.getRecordingState", params, code, message);
        ASSERT_TRUE(code.empty()) << message;
        EXPECT_EQ(state["recording"], true);
        ASSERT_EQ(state["takes"].size(), 1u);
        const auto& take = state["takes"][0];
        EXPECT_EQ(take["trackId"], "track-a");
        EXPECT_EQ(take["lengthSamples"], 300);
        EXPECT_EQ(take["buckets"], c.expected);
        // Each bucket holds a low and a high value, so there are two entries per bucket.
        ASSERT_EQ(take["peaks"].size(), static_cast<std::size_t>(2 * c.expected));
        // Two pairs over b buckets: the first half of the buckets shows pair 0, the second half pair 1.
        for (int k = 0; k < c.expected; ++k) {
            // With 8 buckets, k = 0..3 show the first pair and k = 4..7 the second, since each
            // pair spreads over half of them.
            const bool second = k >= c.expected / 2;
            EXPECT_EQ(take["peaks"][2 * k].get<double>(), second ? -0.25 : 0.0) << k;
            EXPECT_EQ(take["peaks"][2 * k + 1].get<double>(), second ? 0.0 : 0.5) << k;
        }
    }
    access.recorder().stopAndFinalize();
}

TEST(RecordingState, LiveMidiShowsCompletedThenHeldNotesForArmedInstrumentTracks) {
    EngineCore core(nullptr);
    EngineCoreTestAccess access(core);
    auto& tracks = access.tracks();
    // Only a track that is both armed and has an instrument gets a MIDI take: "audio-armed" has no
    // instrument and "synth-idle" is not armed.
    tracks.resize(3);
    tracks[0].id = "synth-armed";
    tracks[0].instrument = "synth";
    tracks[0].armed = true;
    tracks[1].id = "audio-armed";
    tracks[1].armed = true;
    tracks[2].id = "synth-idle";
    tracks[2].instrument = "synth";
    // The capture starts at sample 1000, and the last event, flagged as a controller, never shows
    // up among the notes.
    access.startMidiCapture(1000, {{1100, true, 64, 90, false}, {1200, true, 60, 80, false},
                                   {1500, false, 60, 0, false}, {1600, true, 7, 100, true}});
    access.transportPosition().store(3000);
    std::string code, message;
    const auto state = runMethod(core, "session.getRecordingState", nlohmann::json::object(), code, message);
    EXPECT_EQ(state["recording"], true);
    ASSERT_EQ(state["midi"].size(), 1u);
    const auto& take = state["midi"][0];
    EXPECT_EQ(take["trackId"], "synth-armed");
    EXPECT_EQ(take["startSample"], 1000);
    // The length runs from the capture start to the playhead: 3000 - 1000 = 2000.
    EXPECT_EQ(take["lengthSamples"], 2000);
    // Completed notes come first: 60 starts at 1200 - 1000 = 200 and lasts 1500 - 1200 = 300. Then
    // come held notes: 64 starts at 100, and its length runs to the playhead, 3000 - 1100 = 1900.
    const nlohmann::json expected = nlohmann::json::array({
        {{"start", 200}, {"length", 300}, {"pitch", 60}, {"velocity", 80}},
        {{"start", 100}, {"length", 1900}, {"pitch", 64}, {"velocity", 90}, {"held", true}},
    });
    EXPECT_EQ(take["notes"], expected);
}
