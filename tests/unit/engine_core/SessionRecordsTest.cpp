// Session records: the defaults of a new record and the copy rule that shares
// a clip's audio.

#include "engine/model/AudioAsset.h"
#include "engine/model/SessionRecords.h"

#include <gtest/gtest.h>

namespace quenlar::engine {
namespace {

// A default-constructed TrackRecord is a stereo track at unity gain with its pan centred and its
// pan pair at the extremes (-1 left, +1 right). Every flag is off and every list and id is empty.
// instrumentParams starts as an empty JSON object, not as null.
TEST(SessionRecords, NewTrackIsStereoUnityCentredAndEmpty) {
    const TrackRecord track;
    EXPECT_EQ(track.channels, 2);
    EXPECT_EQ(track.gain, 1.0f);
    EXPECT_EQ(track.pan, 0.0f);
    EXPECT_EQ(track.panL, -1.0f);
    EXPECT_EQ(track.panR, 1.0f);
    EXPECT_FALSE(track.mute);
    EXPECT_FALSE(track.solo);
    EXPECT_FALSE(track.armed);
    EXPECT_FALSE(track.frozen);
    EXPECT_FALSE(track.midiOut);
    EXPECT_EQ(track.inputChannel, 0);
    EXPECT_TRUE(track.output.empty());
    EXPECT_TRUE(track.instrument.empty());
    EXPECT_EQ(track.instrumentParams, nlohmann::json::object());
    EXPECT_TRUE(track.inserts.empty());
    EXPECT_TRUE(track.sends.empty());
    EXPECT_TRUE(track.clips.empty());
    EXPECT_TRUE(track.takeLanes.empty());
    EXPECT_TRUE(track.activeTakeLaneId.empty());
}

// A default ClipRecord is an audio clip with linear fades and a stretch of 1.0 in repitch mode, at
// unity gain. All its sample positions and lengths are zero, and it holds no asset.
TEST(SessionRecords, NewClipIsAnUnstretchedAudioClipAtUnityGain) {
    const ClipRecord clip;
    EXPECT_EQ(clip.kind, "audio");
    EXPECT_EQ(clip.fadeInShape, "linear");
    EXPECT_EQ(clip.fadeOutShape, "linear");
    EXPECT_EQ(clip.stretch, 1.0);
    EXPECT_EQ(clip.stretchMode, "repitch");
    EXPECT_EQ(clip.gain, 1.0f);
    EXPECT_FALSE(clip.muted);
    EXPECT_FALSE(clip.missingAsset);
    EXPECT_EQ(clip.timelineStartSample, 0);
    EXPECT_EQ(clip.sourceOffsetSamples, 0);
    EXPECT_EQ(clip.lengthSamples, 0);
    EXPECT_EQ(clip.fadeInSamples, 0);
    EXPECT_EQ(clip.fadeOutSamples, 0);
    EXPECT_EQ(clip.origOffsetSamples, 0);
    EXPECT_EQ(clip.origLengthSamples, 0);
    EXPECT_EQ(clip.asset, nullptr);
}

// Copying a TrackRecord gives each copied clip the same AudioAsset pointer as the original clip.
// The asset is freed only when the last clip holding it goes.
TEST(SessionRecords, CopiedClipSharesItsAssetWhichOutlivesTheOriginal) {
    auto asset = std::make_shared<AudioAsset>();
    const AudioAsset* raw = asset.get();
    // The weak pointer does not own the asset, so expired() turns true only once no clip holds the
    // asset any more.
    std::weak_ptr<const AudioAsset> watch = asset;

    TrackRecord copy;
    {
        TrackRecord original;
        ClipRecord clip;
        // After the move, the clip holds the test's only owning reference, so the asset's lifetime
        // from here depends on clips alone.
        clip.asset = std::move(asset);
        clip.notes.push_back(NoteRecord{"note-1", 0, 10, 60, 100});
        original.clips.push_back(clip);
        // Copy assignment copies the clip vector, and with it the notes, while the copy's asset
        // pointer aims at the same object as the original's.
        copy = original;
        EXPECT_EQ(copy.clips[0].asset.get(), raw);
        // Everything but the asset is a deep copy.
        copy.clips[0].notes[0].pitch = 61;
        EXPECT_EQ(original.clips[0].notes[0].pitch, 60);
    }
    // The original and its clip were destroyed at the closing brace, yet the copy's clip still
    // owns the asset.
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(copy.clips[0].asset.get(), raw);
    copy.clips.clear();
    // Clearing the copy's clips drops the last owner, so the asset is freed right here.
    EXPECT_TRUE(watch.expired());
}

} // namespace
} // namespace quenlar::engine
