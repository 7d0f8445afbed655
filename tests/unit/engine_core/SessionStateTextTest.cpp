// The session state as answers write it (from the clip shelf's kept texts) is
// byte for byte the state built as a value and dumped, after every kind of
// change, whether or not a command made it: the shelf finds changed clips by
// comparing, never by being told.

#include "tests/support/EngineCoreTestAccess.h"

#include "bridge/JsonText.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quenlar::engine {
namespace {

// Builds a MIDI clip 48000 samples long with the given count of notes. Each note is 90 samples
// long, starts 100 samples after the one before, has velocity 100, and has pitch 36 + n % 48, so
// pitches stay within 36..83. Note n's id is "<clipId>-n<n>".
ClipRecord midiClip(const std::string& id, std::int64_t start, int notes) {
    ClipRecord clip;
    clip.id = id;
    clip.kind = "midi";
    clip.timelineStartSample = start;
    clip.lengthSamples = 48000;
    for (int n = 0; n < notes; ++n)
        clip.notes.push_back(NoteRecord{id + "-n" + std::to_string(n), n * 100, 90, 36 + n % 48, 100});
    return clip;
}

// Builds the reference text: the state copied, the reply's keys written over it (update replaces
// any key the state already has), then dumped.
std::string dumped(const json& state, const json& reply) {
    json merged = state;
    merged.update(reply);
    return bridge::dumpCompact(merged);
}

// A named change applied to the core, plus the reply keys to send with the answer. The default
// reply is an empty object, which adds nothing.
struct Change {
    const char* name;
    std::function<void(EngineCore&, EngineCoreTestAccess&)> apply;
    json reply = json::object();
};

TEST(SessionStateText, AnswerTextIsTheDumpedStateAfterEveryKindOfChange) {
    EngineCore core{nullptr};
    EngineCoreTestAccess access{core};
    // Three tracks of four clips each, holding 5 to 8 notes, give the clip shelf several texts to
    // keep before any change.
    for (int t = 0; t < 3; ++t) {
        TrackRecord track;
        track.id = "track-" + std::to_string(t);
        track.name = "T" + std::to_string(t);
        for (int c = 0; c < 4; ++c)
            track.clips.push_back(midiClip(track.id + "-clip-" + std::to_string(c), c * 48000, 5 + c));
        access.tracks().push_back(std::move(track));
    }
    // A reference into the core's own tracks, so most changes below edit records in place without
    // the core being told. The shelf must then find them by comparing.
    std::vector<TrackRecord>& tracks = access.tracks();
    // Changes apply cumulatively in this order. Each one starts from the state the previous one
    // left.
    const std::vector<Change> changes = {
        {"nothing", [](EngineCore&, EngineCoreTestAccess&) {}},
        {"one note's pitch", [&](EngineCore&, EngineCoreTestAccess&) { tracks[0].clips[1].notes[2].pitch = 99; }},
        {"one note added", [&](EngineCore&, EngineCoreTestAccess&) {
             tracks[1].clips[0].notes.push_back(NoteRecord{"extra", 5, 5, 60, 1});
         }},
        {"a clip's gain", [&](EngineCore&, EngineCoreTestAccess&) { tracks[2].clips[3].gain = 0.5f; }},
        {"a clip removed", [&](EngineCore&, EngineCoreTestAccess&) {
             tracks[0].clips.erase(tracks[0].clips.begin());
         }},
        {"a clip put in front", [&](EngineCore&, EngineCoreTestAccess&) {
             tracks[1].clips.insert(tracks[1].clips.begin(), midiClip("front", 0, 3));
         }},
        {"a clip moved to another track", [&](EngineCore&, EngineCoreTestAccess&) {
             tracks[2].clips.push_back(tracks[1].clips.back());
             tracks[1].clips.pop_back();
         }},
        {"two clips with one id", [&](EngineCore&, EngineCoreTestAccess&) {
             ClipRecord twin = midiClip(tracks[0].clips[0].id, 96000, 2);
             // The copy shares the first clip's id but differs in content, so the shelf cannot key
             // clips on id alone.
             tracks[0].clips.push_back(twin);
         }},
        {"a track renamed and one added", [&](EngineCore&, EngineCoreTestAccess&) {
             tracks[0].name = "renamed";
             TrackRecord track;
             track.id = "track-new";
             track.clips.push_back(midiClip("new-clip", 0, 1));
             // Inserting at the front shifts every track's index by one.
             tracks.insert(tracks.begin(), std::move(track));
         }},
        {"an edit command", [](EngineCore& c, EngineCoreTestAccess&) {
             // A change that goes through a command rather than a direct edit. Undo and redo below
             // go through runMethod in the same way.
             runMethod(c, "session.setTrackMixer", {{"trackId", "track-1"}, {"gain", 0.25}});
         }},
        {"an undo", [](EngineCore& c, EngineCoreTestAccess&) { runMethod(c, "edit.undo"); }},
        {"a redo", [](EngineCore& c, EngineCoreTestAccess&) { runMethod(c, "edit.redo"); }},
        {"reply keys beside and over the state's", [](EngineCore&, EngineCoreTestAccess&) {},
         json{{"clipId", "x"}, {"masterGain", "over"}, {"zz", 1}, {"a", json::array()}}},
        {"a reply that replaces the tracks", [](EngineCore&, EngineCoreTestAccess&) {}, json{{"tracks", 5}}},
        {"every clip gone", [&](EngineCore&, EngineCoreTestAccess&) {
             for (TrackRecord& track : tracks)
                 track.clips.clear();
         }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        change.apply(core, access);
        // The text from the shelf must match the fresh dump byte for byte after every change.
        EXPECT_EQ(access.stateText(change.reply), dumped(access.state(), change.reply));
    }
}

} // namespace
} // namespace quenlar::engine
