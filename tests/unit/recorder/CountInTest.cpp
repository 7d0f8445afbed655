// The count-in of "transport.record": bars of the tempo segment at the punch-in.
#include "engine/engine_core/EngineCore.h"
#include "tests/support/EngineCoreTestAccess.h"

#include <gtest/gtest.h>

using quenlar::engine::EngineCore;
using quenlar::engine::EngineCoreTestAccess;
using quenlar::engine::TrackRecord;
using json = nlohmann::json;

TEST(CountIn, LengthComesFromTheTempoSegmentAtThePunchIn) {
    // total is bars × 3 beats × samples per beat. For example, the 44100 case gives 2 × 3 × 29400
    // = 176400, and the 1000000 case gives 1 × 3 × 29400 = 88200.
    struct Case {
        std::int64_t punchIn;
        int bars;
        double samplesPerBeat;
        std::int64_t total;
    };
    // 44.1 kHz, 3/4: 120 bpm (22050 samples a beat) until 44100, then 90 bpm (29400).
    const Case cases[] = {
        {0, 1, 22050.0, 66150},
        {44099, 2, 22050.0, 132300},
        {44100, 2, 29400.0, 176400},
        {1000000, 1, 29400.0, 88200},
    };
    // A punch-in at 44099 still uses the 120 bpm segment, while 44100 uses the 90 bpm one. So a
    // segment starts exactly at its listed sample.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.punchIn);
        // A fresh core per case keeps one case's count-in from carrying over into the next.
        EngineCore core(nullptr);
        EngineCoreTestAccess access(core);
        TrackRecord track;
        track.id = "keys";
        track.instrument = "test-instrument";
        track.armed = true;
        access.tracks() = {track};
        access.tempoMap() = {{0, 120.0}, {44100, 90.0}};
        access.sigNumerator() = 3;

        std::string code, message;
        // The take directory does not exist, yet the call succeeds, and the transport reports
        // stopped while the count-in is still pending.
        const json state = runMethod(core, "transport.record",
            {{"takeDir", "/nonexistent"}, {"punchInSample", c.punchIn}, {"countInBars", c.bars}}, code, message);
        ASSERT_TRUE(code.empty()) << message;
        EXPECT_EQ(state["state"], "stopped");
        EXPECT_EQ(state["countInRemainingSamples"], c.total);
        // The internal count-in total must match what the reply reports, and the per-beat length
        // must come from the segment at the punch-in.
        EXPECT_EQ(access.countInTotal(), c.total);
        EXPECT_DOUBLE_EQ(access.countInSamplesPerBeat(), c.samplesPerBeat);
        runMethod(core, "transport.stop");
    }
}
