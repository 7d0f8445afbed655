// Audio takes at the stop when their track or their file went away meanwhile.
// The recorder is fed directly, as the block path would feed it.
#include "engine/engine_core/EngineCore.h"
#include "tests/support/EngineCoreTestAccess.h"
#include "tests/unit/recorder/RecorderTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using quenlar::engine::EngineCore;
using quenlar::engine::EngineCoreTestAccess;
using quenlar::engine::TrackRecord;
using json = nlohmann::json;

namespace {

struct AudioTake : ::testing::Test {
    AudioTake() {
        TrackRecord track;
        track.id = "mic";
        track.armed = true;
        track.channels = 1;
        access.tracks() = {track};
    }

    // Starts a recording at 0 and captures 1000 frames of a constant signal.
    void recordThousandFrames() {
        std::string code, message;
        runMethod(core, "transport.record", {{"takeDir", dir.path.string()}, {"punchInSample", 0}}, code, message);
        EXPECT_TRUE(code.empty()) << message;
        const std::vector<float> in(1000, 0.25f);
        const float* inputs[1] = {in.data()};
        access.recorder().captureBlock(inputs, 1, 0, 1000);
        recorder_test::waitForFrames(access.recorder(), 0, 1000);
    }

    recorder_test::TempDir dir;
    EngineCore core{nullptr};
    EngineCoreTestAccess access{core};
};

} // namespace

TEST_F(AudioTake, ATakeWhoseTrackWasRemovedMakesNoClip) {
    recordThousandFrames();
    access.tracks().clear();
    const json stopped = runMethod(core, "transport.stop");
    ASSERT_EQ(stopped["recordedTakes"].size(), 1u);
    const json& take = stopped["recordedTakes"][0];
    EXPECT_EQ(take["lengthSamples"], 1000);
    EXPECT_FALSE(take.contains("clipId"));
    EXPECT_TRUE(std::filesystem::exists(take["filePath"].get<std::string>()));
}

TEST_F(AudioTake, ATakeFileThatCannotBeLoadedGivesAMissingClip) {
    recordThousandFrames();
    // The writer keeps its open file; the name is gone when the stop loads it.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path))
        std::filesystem::remove(entry.path());
    const json stopped = runMethod(core, "transport.stop");
    const json& take = stopped["recordedTakes"].at(0);
    ASSERT_TRUE(take.contains("clipId"));
    ASSERT_EQ(access.tracks()[0].clips.size(), 1u);
    const auto& clip = access.tracks()[0].clips[0];
    EXPECT_EQ(clip.id, take["clipId"]);
    EXPECT_TRUE(clip.missingAsset);
    EXPECT_EQ(clip.asset, nullptr);
    EXPECT_EQ(clip.lengthSamples, 1000);
}
