// Pairing captured MIDI input into notes, the MIDI range clamp, and note-start quantisation.
#include "engine/recorder/RecordedMidi.h"
#include "tests/unit/recorder/CapturedEvents.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

using quenlar::engine::CapturedMidiEvent;
using quenlar::engine::pairRecordedMidi;
using quenlar::engine::quantizeNoteStart;
using quenlar::engine::RecordedMidi;

namespace {

using recorder_test::cc;
using recorder_test::off;
using recorder_test::on;

} // namespace

TEST(RecordedMidi, NotesPairPerNumberAndHeldNotesEndAtTheStop) {
    const std::vector<CapturedMidiEvent> events = {
        on(0, 60, 90),  on(10, 60, 80), // same pitch twice: the later note-on closes first
        off(5, 62),                      // no note-on: ignored
        on(15, 64, 70), off(20, 60),    off(50, 60),
        on(200, 64, 40),                 // two held notes of 64 and one of 61
        on(300, 61, 30), off(400, 64),  // closes the 64 of 200
        on(500, 64, 20), on(600, 66, 10), off(600, 66), // note-off at its own sample: length 1
    };
    const RecordedMidi midi = pairRecordedMidi(events, 1000);
    struct Expected {
        std::int64_t onSample, length;
        int pitch, velocity;
        bool held;
    };
    const Expected expected[] = {
        {10, 10, 60, 80, false},  {0, 50, 60, 90, false},   {200, 200, 64, 40, false},
        {600, 1, 66, 10, false},  {300, 700, 61, 30, true}, {15, 985, 64, 70, true},
        {500, 500, 64, 20, true},
    };
    ASSERT_EQ(midi.notes.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(midi.notes[i].onSample, expected[i].onSample);
        EXPECT_EQ(midi.notes[i].lengthSamples, expected[i].length);
        EXPECT_EQ(midi.notes[i].pitch, expected[i].pitch);
        EXPECT_EQ(midi.notes[i].velocity, expected[i].velocity);
        EXPECT_EQ(midi.notes[i].held, expected[i].held);
    }
    EXPECT_TRUE(midi.controllers.empty());
}

TEST(RecordedMidi, OutOfRangeInputBecomesValidMidi) {
    const std::vector<CapturedMidiEvent> events = {
        on(0, 200, 300),  off(100, 200), // pitch and velocity held to 127; the off finds it
        on(10, -5, 64),   on(20, -5, 0), // velocity 0 is a note-off: ends the note of pitch 0
        on(30, 70, 0),                   // a lone velocity-0 note-on makes no note
        cc(40, 300, -2),  cc(50, 7, 100),
    };
    const RecordedMidi midi = pairRecordedMidi(events, 1000);
    ASSERT_EQ(midi.notes.size(), 2u);
    EXPECT_EQ(midi.notes[0].pitch, 127);
    EXPECT_EQ(midi.notes[0].velocity, 127);
    EXPECT_EQ(midi.notes[0].lengthSamples, 100);
    EXPECT_EQ(midi.notes[1].pitch, 0);
    EXPECT_EQ(midi.notes[1].velocity, 64);
    EXPECT_EQ(midi.notes[1].lengthSamples, 10);
    for (const auto& note : midi.notes)
        EXPECT_FALSE(note.held);
    ASSERT_EQ(midi.controllers.size(), 2u);
    EXPECT_EQ(midi.controllers[0].sample, 40);
    EXPECT_EQ(midi.controllers[0].controller, 127);
    EXPECT_EQ(midi.controllers[0].value, 0);
    EXPECT_EQ(midi.controllers[1].controller, 7);
    EXPECT_EQ(midi.controllers[1].value, 100);
}

TEST(RecordedMidi, NoteStartsQuantise) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t start, grid, expected;
    };
    const Case cases[] = {
        {719, 480, 480}, {720, 480, 960}, {0, 480, 0},  {239, 480, 0}, {240, 480, 480},
        {719, 0, 719},   {719, -5, 719},  {7, 3, 6},    {8, 3, 9},
        // Near the top the half-grid shift saturates instead of wrapping negative.
        {kMax, 1000, (kMax / 1000) * 1000}, {kMax - 1, kMax, kMax},
    };
    for (const Case& c : cases)
        EXPECT_EQ(quantizeNoteStart(c.start, c.grid), c.expected) << c.start << " on " << c.grid;
}
