// The refusals of the live-instrument commands that depend on the processor
// bookkeeping: a plugin instrument whose background load is pending is "still
// loading", one whose load failed is "unavailable"; neither changes anything.

#include "tests/support/EngineCoreTestAccess.h"

#include <gtest/gtest.h>

namespace quenlar::engine {
namespace {

TEST(InstrumentCommands, APendingLoadIsStillLoadingAndAFailedOneUnavailable) {
    EngineCore core(nullptr); // no plugin host: no plugin can be made
    EngineCoreTestAccess access(core);
    TrackRecord track;
    track.id = "track-1";
    track.instrument = "plugin:VST3-abc";
    access.tracks().push_back(track);
    const std::uint64_t revision = access.revision();
    struct Case {
        bool pending;
        const char* message;
    };
    for (const Case& c : {Case{true, "Instrument is still loading: plugin:VST3-abc"},
                          Case{false, "Instrument unavailable: plugin:VST3-abc"}}) {
        SCOPED_TRACE(c.message);
        if (c.pending) {
            access.pendingPluginLoads().insert("track-1:instrument");
        } else {
            access.pendingPluginLoads().clear();
            access.failedInstrumentLoads().insert("track-1:instrument");
        }
        for (const json& params : {json{{"trackId", "track-1"}},
                                   json{{"trackId", "track-1"}, {"name", "gain"}, {"value", 1}}}) {
            const char* command = params.size() == 1 ? "getInstrumentState" : "setInstrumentParam";
            std::string code, message;
            runMidiRow(core, command, params, code, message);
            EXPECT_EQ(code, "QNL-SESSION-0006") << command;
            EXPECT_EQ(message, c.message) << command;
        }
    }
    EXPECT_EQ(access.revision(), revision);
    EXPECT_TRUE(access.undoStack().empty());
    EXPECT_TRUE(access.liveInstances().empty());
}

} // namespace
} // namespace quenlar::engine
