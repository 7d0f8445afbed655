// MIDI takes: transport.record starts the capture for armed instrument tracks,
// transport.stop turns the captured events into clips. The events are placed
// as the MIDI input would append them.
#include "engine/engine_core/EngineCore.h"
#include "engine/model/SaturatingArithmetic.h"
#include "tests/support/EngineCoreTestAccess.h"
#include "tests/unit/recorder/CapturedEvents.h"
#include "tests/unit/recorder/RecorderTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

using quenlar::engine::CapturedMidiEvent;
using quenlar::engine::ClipRecord;
using quenlar::engine::EngineCore;
using quenlar::engine::EngineCoreTestAccess;
using quenlar::engine::NoteRecord;
using quenlar::engine::TrackRecord;
using json = nlohmann::json;

namespace {

using recorder_test::cc;
using recorder_test::off;
using recorder_test::on;

TrackRecord instrumentTrack(const std::string& id, bool armed = true) {
    TrackRecord track;
    track.id = id;
    track.instrument = "test-instrument"; // no such processor: the track only needs one named
    track.armed = armed;
    return track;
}

ClipRecord midiClip(const std::string& id, std::int64_t start, std::int64_t length, std::vector<NoteRecord> notes) {
    ClipRecord clip;
    clip.id = id;
    clip.kind = "midi";
    clip.timelineStartSample = start;
    clip.lengthSamples = length;
    clip.notes = std::move(notes);
    return clip;
}

// (start, length, pitch, velocity) of every note.
using Note = std::tuple<std::int64_t, std::int64_t, int, int>;
std::vector<Note> notesOf(const ClipRecord& clip) {
    std::vector<Note> out;
    for (const NoteRecord& n : clip.notes)
        out.emplace_back(n.startSample, n.lengthSamples, n.pitch, n.velocity);
    return out;
}

struct MidiTake : ::testing::Test {
    recorder_test::TempDir dir;
    EngineCore core{nullptr};
    EngineCoreTestAccess access{core};

    json record(json params) {
        params["takeDir"] = dir.path.string();
        std::string code, message;
        json state = runMethod(core, "transport.record", params, code, message);
        EXPECT_TRUE(code.empty()) << message;
        return state;
    }
    // Stops with the playhead at `position`.
    json stopAt(std::int64_t position) {
        access.transportPosition().store(position);
        return runMethod(core, "transport.stop");
    }
};

} // namespace

TEST_F(MidiTake, NewClipsHoldQuantisedNotesAndHeldNotesEndAtTheStop) {
    access.tracks() = {instrumentTrack("a"), instrumentTrack("idle", false), instrumentTrack("b")};
    // An older clip across the punch-in keeps only its part before it.
    access.tracks()[0].clips = {midiClip("old", 0, 2000, {{"n-old", 10, 5, 40, 90}})};

    const json state = record({{"punchInSample", 1000}, {"inputQuantizeSamples", 480}, {"countInBars", 0}});
    EXPECT_EQ(state["recording"], true);
    EXPECT_EQ(state["state"], "playing");
    EXPECT_FALSE(access.recorder().isActive()); // MIDI only: no audio take

    access.captureMidi({on(500, 65, 70),   // pre-roll, held across the punch-in: starts at 0, ends at its note-off
                        cc(900, 7, 100),   // pre-roll controller: time 0
                        on(1719, 60),      // 719 after the punch-in: quantised to 480
                        on(1720, 62, 90),  // 720: quantised to 960
                        off(1200, 65), off(2000, 60), off(3000, 62),
                        on(1500, 64, 80),  // still held at the stop: 500 -> 480
                        off(4000, 99),     // no pending note-on: ignored
                        cc(4500, 1, 3)});
    const json stopped = stopAt(5000);
    EXPECT_EQ(stopped["recording"], false);
    EXPECT_EQ(stopped["recordedTakes"], json::array());
    ASSERT_EQ(stopped["recordedMidi"].size(), 2u);

    const std::vector<Note> expected = {{0, 200, 65, 70}, {480, 281, 60, 100}, {480, 3500, 64, 80},
                                        {960, 1280, 62, 90}};
    std::vector<const ClipRecord*> made;
    for (std::size_t k : {std::size_t{0}, std::size_t{2}}) {
        const TrackRecord& track = access.tracks()[k];
        const json& entry = stopped["recordedMidi"][made.size()];
        EXPECT_EQ(entry["trackId"], track.id);
        EXPECT_EQ(entry["notes"], 4);
        EXPECT_FALSE(entry.contains("merged"));
        const ClipRecord& clip = track.clips.back();
        EXPECT_EQ(entry["clipId"], clip.id);
        EXPECT_EQ((std::tuple{clip.kind, clip.timelineStartSample, clip.lengthSamples}),
                  (std::tuple{std::string("midi"), std::int64_t{1000}, std::int64_t{4000}}));
        // Stable by start: completed notes (in note-off order) before held ones at equal starts.
        EXPECT_EQ(notesOf(clip), expected);
        ASSERT_EQ(clip.ccs.size(), 2u);
        EXPECT_EQ((std::tuple{clip.ccs[0].timeSamples, clip.ccs[0].controller, clip.ccs[0].value}),
                  (std::tuple{std::int64_t{0}, 7, 100}));
        EXPECT_EQ(clip.ccs[1].timeSamples, 3500);
        made.push_back(&clip);
    }
    // "new" mode: every new clip holds the same notes, ids included.
    for (std::size_t i = 0; i < made[0]->notes.size(); ++i)
        EXPECT_EQ(made[0]->notes[i].id, made[1]->notes[i].id);
    EXPECT_TRUE(access.tracks()[1].clips.empty());
    // The older clip was carved at the punch-in.
    ASSERT_EQ(access.tracks()[0].clips.size(), 2u);
    EXPECT_EQ(access.tracks()[0].clips[0].id, "old");
    EXPECT_EQ(access.tracks()[0].clips[0].lengthSamples, 1000);
    EXPECT_EQ(access.history()["undo"], json::array({"Record"}));
}

TEST_F(MidiTake, OverdubMergesIntoTheClipUnderThePunchIn) {
    access.tracks() = {instrumentTrack("a"), instrumentTrack("b")};
    for (TrackRecord& track : access.tracks())
        track.clips = {midiClip("clip-" + track.id, 500, 1000, {{"n-" + track.id, 0, 10, 50, 60}})};
    // No clip under the punch-in on a third track: it gets a new clip.
    access.tracks().push_back(instrumentTrack("c"));
    access.tracks()[2].clips = {midiClip("far", 9000, 100, {})};

    record({{"punchInSample", 1000}, {"midiMode", "overdub"}});
    access.captureMidi({on(1100, 70), off(1300, 70), cc(1050, 11, 64)});
    const json stopped = stopAt(3000);
    const json& entries = stopped["recordedMidi"];
    ASSERT_EQ(entries.size(), 3u);
    std::vector<std::string> ids;
    for (std::size_t k : {std::size_t{0}, std::size_t{1}}) {
        const ClipRecord& clip = access.tracks()[k].clips.at(0);
        ASSERT_EQ(access.tracks()[k].clips.size(), 1u);
        EXPECT_EQ(entries[k], (json{{"trackId", access.tracks()[k].id}, {"clipId", clip.id}, {"notes", 2},
                                    {"merged", true}}));
        // The take moves by punch-in minus clip start (500); the clip grows to the stop.
        EXPECT_EQ(notesOf(clip), (std::vector<Note>{{0, 10, 50, 60}, {600, 200, 70, 100}}));
        EXPECT_EQ(clip.lengthSamples, 2500);
        ASSERT_EQ(clip.ccs.size(), 1u);
        EXPECT_EQ(clip.ccs[0].timeSamples, 550);
        ids.push_back(clip.notes[1].id);
    }
    // Every merged copy gets ids of its own.
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_EQ(entries[2]["trackId"], "c");
    EXPECT_FALSE(entries[2].contains("merged"));
    EXPECT_EQ(access.tracks()[2].clips.size(), 2u);
}

// A take is kept whole within the note limit of a clip: a new take of more
// notes than a clip holds becomes clips over the same span, each within the
// limit and the first with the controller events; an overdub that the clip it
// meets cannot take within the limit becomes such clips of its own over that
// clip, which stays as it was (not carved, nothing merged).
TEST_F(MidiTake, TakesStayWholeWithinTheNoteLimit) {
    using quenlar::engine::kMaxNotesPerClip;
    // One note per 2 samples from the punch-in at 1000, pitch cycling.
    const auto played = [](std::size_t count) {
        std::vector<CapturedMidiEvent> events;
        for (std::size_t k = 0; k < count; ++k) {
            const auto at = static_cast<std::int64_t>(1000 + 2 * k);
            events.push_back(on(at, static_cast<int>(k % 128)));
            events.push_back(off(at + 1, static_cast<int>(k % 128)));
        }
        events.push_back(cc(1000, 7, 90));
        return events;
    };
    const std::size_t many = kMaxNotesPerClip + 2;
    const std::int64_t stop = 1000 + 2 * static_cast<std::int64_t>(many) + 10;

    // New mode.
    access.tracks() = {instrumentTrack("a")};
    record({{"punchInSample", 1000}});
    access.captureMidi(played(many));
    json entries = stopAt(stop)["recordedMidi"];
    const std::vector<ClipRecord>& made = access.tracks()[0].clips;
    ASSERT_EQ(made.size(), 2u);
    ASSERT_EQ(entries.size(), 2u);
    std::size_t total = 0;
    for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(entries[k], (json{{"trackId", "a"}, {"clipId", made[k].id}, {"notes", made[k].notes.size()}}));
        EXPECT_EQ((std::pair{made[k].timelineStartSample, made[k].lengthSamples}),
                  (std::pair{std::int64_t{1000}, stop - 1000}));
        EXPECT_LE(made[k].notes.size(), kMaxNotesPerClip);
        total += made[k].notes.size();
    }
    EXPECT_EQ(total, many);
    // Every note is where it was played, in start order across the clips.
    std::int64_t expectedStart = 0;
    for (const ClipRecord& clip : made)
        for (const NoteRecord& note : clip.notes) {
            EXPECT_EQ(note.startSample, expectedStart);
            expectedStart += 2;
        }
    EXPECT_EQ(made[0].ccs.size() + made[1].ccs.size(), 1u);

    // Overdub onto a clip one note short of the limit: two notes do not fit.
    std::vector<NoteRecord> full;
    for (std::size_t k = 0; k + 1 < kMaxNotesPerClip; ++k)
        full.push_back({"f" + std::to_string(k), static_cast<std::int64_t>(k), 1, 60, 100});
    access.tracks() = {instrumentTrack("b")};
    access.tracks()[0].clips = {midiClip("full", 0, 500000, full)};
    record({{"punchInSample", 1000}, {"midiMode", "overdub"}});
    access.captureMidi({on(1100, 70), off(1300, 70), on(1200, 71), off(1250, 71)});
    entries = stopAt(3000)["recordedMidi"];
    const std::vector<ClipRecord>& clips = access.tracks()[0].clips;
    ASSERT_EQ(clips.size(), 2u);
    EXPECT_EQ(clips[0].id, "full");
    EXPECT_EQ(clips[0].notes.size(), kMaxNotesPerClip - 1);
    EXPECT_EQ(clips[0].lengthSamples, 500000);
    EXPECT_EQ(entries, (json::array({{{"trackId", "b"}, {"clipId", clips[1].id}, {"notes", 2}}})));
    EXPECT_EQ((std::pair{clips[1].timelineStartSample, clips[1].lengthSamples}),
              (std::pair{std::int64_t{1000}, std::int64_t{2000}}));
    EXPECT_EQ(notesOf(clips[1]), (std::vector<Note>{{100, 200, 70, 100}, {200, 50, 71, 100}}));

    // One note still fits: it is merged as before.
    access.tracks()[0].clips = {midiClip("full", 0, 500000, full)};
    record({{"punchInSample", 1000}, {"midiMode", "overdub"}});
    access.captureMidi({on(1100, 70), off(1300, 70)});
    entries = stopAt(3000)["recordedMidi"];
    ASSERT_EQ(access.tracks()[0].clips.size(), 1u);
    EXPECT_EQ(access.tracks()[0].clips[0].notes.size(), kMaxNotesPerClip);
    EXPECT_EQ(entries[0]["merged"], true);
}

TEST_F(MidiTake, NoEventsMakeNoClipButTheUndoEntry) {
    access.tracks() = {instrumentTrack("a")};
    record({{"punchInSample", 0}});
    const json stopped = stopAt(1000);
    EXPECT_EQ(stopped["recordedMidi"], json::array());
    EXPECT_TRUE(access.tracks()[0].clips.empty());
    EXPECT_EQ(access.history()["undo"], json::array({"Record"}));
    // A stop without a recording leaves the history alone.
    EXPECT_FALSE(runMethod(core, "transport.stop").contains("recordedMidi"));
    EXPECT_EQ(access.history()["undo"], json::array({"Record"}));
}

TEST_F(MidiTake, ASecondRecordDuringAMidiOnlyRecordingStartsOver) {
    access.tracks() = {instrumentTrack("a")};
    record({{"punchInSample", 0}});
    access.captureMidi({on(10, 60), off(20, 60)});
    record({{"punchInSample", 100}});
    access.captureMidi({on(150, 61), off(170, 61)});
    const json stopped = stopAt(400);
    ASSERT_EQ(stopped["recordedMidi"].size(), 1u);
    const ClipRecord& clip = access.tracks()[0].clips.at(0);
    EXPECT_EQ(clip.timelineStartSample, 100);
    EXPECT_EQ(notesOf(clip), (std::vector<Note>{{50, 20, 61, 100}}));
}

TEST_F(MidiTake, HugeNumbersClampOrSaturate) {
    access.tracks() = {instrumentTrack("a")};
    // The punch-in and the default punch-out are held to the playback range, so
    // a stop at the top of the int64 range ends the take at the punch-out, and a
    // start quantised to a grid of the whole range rounds to its nearest line, 0.
    record({{"punchInSample", -1e300}, {"inputQuantizeSamples", 1e300}});
    access.captureMidi({on(5, 60), off(9, 60)});
    const json stopped = stopAt(std::numeric_limits<std::int64_t>::max());
    ASSERT_EQ(stopped["recordedMidi"].size(), 1u);
    const ClipRecord& clip = access.tracks()[0].clips.at(0);
    EXPECT_EQ(clip.timelineStartSample, -quenlar::engine::kMaxSamplePosition);
    EXPECT_EQ(clip.lengthSamples, 2 * quenlar::engine::kMaxSamplePosition);
    EXPECT_EQ(notesOf(clip), (std::vector<Note>{{0, 4, 60, 100}}));
}

// A take keeps what was played inside its punch range, as an audio take does:
// notes held across the punch-in start there, notes held across the punch-out
// (or still held at the stop) end there, everything at or after the punch-out
// is left out, and a range with nothing in it leaves the track as it was.
TEST_F(MidiTake, ATakeKeepsOnlyItsPunchRange) {
    const std::int64_t kFar = std::int64_t{1} << 62; // held to the playback range, 2^61
    struct Case {
        const char* name;
        std::int64_t punchIn, punchOut, stop;
        bool clip;                 // a clip is made
        std::int64_t clipLength;   // when made
        std::vector<Note> notes;   // when made
        std::vector<std::int64_t> ccTimes;
    };
    const std::vector<CapturedMidiEvent> played = {
        on(200, 69), off(400, 69),   // before the punch-in
        on(500, 60), off(1200, 60),  // across the punch-in
        cc(900, 7, 100),             // pre-roll controller: the state at the start
        on(1500, 62), off(2000, 62), // inside
        cc(2000, 1, 9),
        on(2500, 64), off(4000, 64), // across a punch-out at 3000 (and a stop at 3700)
        on(2800, 65),                // held to the stop
        cc(3200, 1, 5),
        on(3500, 67), off(3600, 67), // after a punch-out at 3000
    };
    const std::vector<Case> cases = {
        {"punch-out before the stop", 1000, 3000, 5000, true, 2000,
         {{0, 200, 60, 100}, {500, 500, 62, 100}, {1500, 500, 64, 100}, {1800, 200, 65, 100}}, {0, 1000}},
        {"stop before the punch-out", 1000, 4500, 3700, true, 2700,
         {{0, 200, 60, 100}, {500, 500, 62, 100}, {1500, 1200, 64, 100}, {1800, 900, 65, 100}, {2500, 100, 67, 100}},
         {0, 1000, 2200}},
        {"punch-in far beyond the stop", kFar, kFar + 10, 5000, false, 0, {}, {}},
        {"punch range before every note", 0, 150, 5000, false, 0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        access.tracks() = {instrumentTrack("a")};
        // An older clip under the whole timeline: carved only by a take that makes a clip.
        access.tracks()[0].clips = {midiClip("old", 0, 100000, {})};
        record({{"punchInSample", c.punchIn}, {"punchOutSample", c.punchOut}, {"countInBars", 0}});
        access.captureMidi(played);
        const json stopped = stopAt(c.stop);
        const std::vector<ClipRecord>& clips = access.tracks()[0].clips;
        if (!c.clip) {
            EXPECT_EQ(stopped["recordedMidi"], json::array());
            ASSERT_EQ(clips.size(), 1u);
            EXPECT_EQ(clips[0].id, "old");
            EXPECT_EQ(clips[0].lengthSamples, 100000);
            continue;
        }
        ASSERT_EQ(stopped["recordedMidi"].size(), 1u);
        const ClipRecord* take = nullptr;
        for (const ClipRecord& clip : clips)
            if (clip.id == stopped["recordedMidi"][0]["clipId"])
                take = &clip;
        ASSERT_NE(take, nullptr);
        EXPECT_EQ((std::pair{take->timelineStartSample, take->lengthSamples}), (std::pair{c.punchIn, c.clipLength}));
        EXPECT_EQ(notesOf(*take), c.notes);
        std::vector<std::int64_t> ccTimes;
        for (const auto& record : take->ccs)
            ccTimes.push_back(record.timeSamples);
        EXPECT_EQ(ccTimes, c.ccTimes);
        // Every note ends inside the clip.
        for (const NoteRecord& note : take->notes)
            EXPECT_LE(note.startSample + note.lengthSamples, take->lengthSamples);
    }
}
