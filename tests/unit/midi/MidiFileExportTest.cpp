// The Standard MIDI File writer: exact bytes of small files worked out by hand
// from the file layout, tick conversion through tempo maps, and larger files
// read back with JUCE's MidiFile.
#include "engine/midi/MidiFileExport.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <filesystem>
#include <fstream>
#include <tuple>
#include <vector>

using quenlar::engine::buildMidiFile;
using quenlar::engine::ClipRecord;
using quenlar::engine::exportMidiFile;
using quenlar::engine::midiTick;
using quenlar::engine::NoteRecord;
using quenlar::engine::Session;
using quenlar::engine::TempoPoint;
using quenlar::engine::TrackRecord;
using Bytes = std::vector<std::uint8_t>;

namespace {

Session sessionAt(double sampleRate, double bpm) {
    Session session;
    session.sampleRate = sampleRate;
    session.bpm = bpm;
    session.tempoMap = {TempoPoint{0, bpm}};
    return session;
}

NoteRecord note(std::int64_t start, std::int64_t length, int pitch, int velocity) {
    NoteRecord n;
    n.id = "n";
    n.startSample = start;
    n.lengthSamples = length;
    n.pitch = pitch;
    n.velocity = velocity;
    return n;
}

void addMidiClip(Session& session, std::int64_t start, std::vector<NoteRecord> notes) {
    ClipRecord clip;
    clip.id = "c";
    clip.kind = "midi";
    clip.timelineStartSample = start;
    clip.lengthSamples = 1;
    clip.notes = std::move(notes);
    TrackRecord track;
    track.id = "t";
    track.clips.push_back(std::move(clip));
    session.tracks.push_back(std::move(track));
}

Bytes header(std::uint32_t trackLength) {
    return {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x03, 0xC0, 'M', 'T', 'r', 'k',
            static_cast<std::uint8_t>(trackLength >> 24), static_cast<std::uint8_t>(trackLength >> 16),
            static_cast<std::uint8_t>(trackLength >> 8), static_cast<std::uint8_t>(trackLength)};
}

Bytes fileOf(const Bytes& track) {
    Bytes file = header(static_cast<std::uint32_t>(track.size()));
    file.insert(file.end(), track.begin(), track.end());
    return file;
}

} // namespace

TEST(MidiFileExport, OneQuarterNoteAtOneHundredTwentyBpm) {
    Session session = sessionAt(48000.0, 120.0);
    addMidiClip(session, 0, {note(0, 24000, 60, 100)});
    std::size_t events = 0;
    const Bytes file = buildMidiFile(session, events);
    // 60,000,000 / 120 = 500,000 us = 07 A1 20; one beat = 960 ticks = VLQ 87 40.
    const Bytes track{0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0xFF, 0x58, 0x04, 0x04, 0x02, 0x18, 0x08,
                      0x00, 0x90, 0x3C, 0x64, 0x87, 0x40, 0x80, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00};
    EXPECT_EQ(file, fileOf(track));
    EXPECT_EQ(file.size(), 50u);
    EXPECT_EQ(events, 2u);
}

TEST(MidiFileExport, TempoChangeComesBeforeNotesAtItsTickAndOffsBeforeOns) {
    Session session = sessionAt(48000.0, 120.0);
    session.tempoMap.push_back(TempoPoint{24000, 90.0});
    // The second note is listed first: the writer orders by tick, offs first.
    addMidiClip(session, 0, {note(24000, 24000, 62, 90), note(0, 24000, 60, 100)});
    std::size_t events = 0;
    const Bytes file = buildMidiFile(session, events);
    // At 90 bpm a beat is 32000 samples: the second note ends 1 + 24000/32000
    // = 1.75 beats = 1680 ticks in, 720 after the change (VLQ 85 50).
    // 60,000,000 / 90 = 666,667 us = 0A 2C 2B.
    const Bytes track{0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0xFF, 0x58, 0x04, 0x04, 0x02, 0x18, 0x08,
                      0x00, 0x90, 0x3C, 0x64,                               // on 60 at 0
                      0x87, 0x40, 0xFF, 0x51, 0x03, 0x0A, 0x2C, 0x2B,       // tempo at 960
                      0x00, 0x80, 0x3C, 0x00,                               // off 60 at 960
                      0x00, 0x90, 0x3E, 0x5A,                               // on 62 at 960
                      0x85, 0x50, 0x80, 0x3E, 0x00,                         // off 62 at 1680
                      0x00, 0xFF, 0x2F, 0x00};
    EXPECT_EQ(file, fileOf(track));
    EXPECT_EQ(events, 4u);
}

TEST(MidiFileExport, TempoPointsAfterTheLastNoteAreWrittenAtTheEnd) {
    Session session = sessionAt(48000.0, 120.0);
    session.tempoMap.push_back(TempoPoint{48000, 60.0}); // tick 1920
    addMidiClip(session, 0, {note(0, 24000, 60, 100)});
    std::size_t events = 0;
    const Bytes file = buildMidiFile(session, events);
    // After the note-off at 960: 960 more ticks (87 40) and 1,000,000 us = 0F 42 40.
    const Bytes tail{0x87, 0x40, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40, 0x00, 0xFF, 0x2F, 0x00};
    ASSERT_GT(file.size(), tail.size());
    EXPECT_EQ(Bytes(file.end() - static_cast<std::ptrdiff_t>(tail.size()), file.end()), tail);
}

TEST(MidiFileExport, TicksFollowTheTempoMap) {
    Session plain = sessionAt(48000.0, 120.0);
    Session slow = sessionAt(48000.0, 90.0);
    Session changing = sessionAt(48000.0, 120.0);
    changing.tempoMap.push_back(TempoPoint{48000, 60.0}); // two beats at 120, then 48000 samples a beat
    const std::vector<std::tuple<const Session*, std::int64_t, std::int64_t>> cases{
        {&plain, 12, 0},           // 12 / 24000 beats = 0.48 ticks, to the nearest tick
        {&plain, 13, 1},           // 0.52 ticks
        {&plain, 25, 1},           // 25 samples are exactly one tick at 48 kHz and 120 bpm
        {&plain, 37, 1},           // 1.48 ticks
        {&plain, 38, 2},           // 1.52 ticks
        {&plain, -500, 0},         // before the session start
        {&slow, 32000, 960},       // one beat at 90 bpm
        {&changing, 48000, 1920},  // exactly at the change
        {&changing, 72000, 2400},  // half a beat at 60 bpm after it
    };
    for (const auto& [session, position, tick] : cases)
        EXPECT_EQ(midiTick(*session, position), tick) << position;
}

TEST(MidiFileExport, TimeSignatureBytes) {
    const std::vector<std::tuple<int, int, std::uint8_t, std::uint8_t>> cases{
        {4, 4, 4, 2}, {6, 8, 6, 3}, {7, 6, 7, 2}, {3, 1, 3, 0}, {5, 0, 5, 0}, {300, 16, 300 & 0xFF, 4}};
    for (const auto& [numerator, denominator, nn, dd] : cases) {
        Session session = sessionAt(48000.0, 120.0);
        session.sigNumerator = numerator;
        session.sigDenominator = denominator;
        addMidiClip(session, 0, {note(0, 10, 60, 100)});
        std::size_t events = 0;
        const Bytes file = buildMidiFile(session, events);
        const Bytes expected{0x00, 0xFF, 0x58, 0x04, nn, dd, 0x18, 0x08};
        ASSERT_GE(file.size(), 37u);
        EXPECT_EQ(Bytes(file.begin() + 29, file.begin() + 37), expected) << numerator << "/" << denominator;
    }
}

TEST(MidiFileExport, ManyNotesReadBackWithJuce) {
    // At 48 kHz and 120 bpm a beat is 24000 samples and a tick 25; every
    // position here is a multiple of 25, so each lands on its own tick (24125
    // samples, 964.99999... ticks in double precision, give 965).
    const auto tickOf = [](std::int64_t position) { return position / 25; };
    Session session = sessionAt(48000.0, 120.0);
    std::vector<NoteRecord> first;
    std::vector<NoteRecord> second;
    struct Expected {
        std::int64_t onTick, offTick;
        int pitch, velocity;
    };
    std::vector<Expected> expected;
    for (int i = 0; i < 300; ++i) {
        const std::int64_t start = 25 * ((i * 37) % 5000);
        const std::int64_t length = 25 * (1 + (i * 13) % 700);
        const int pitch = (i * 7) % 140;      // some beyond 127, as a hand-made project may hold
        const int velocity = (i * 11) % 135;  // 0 and values beyond 127 too
        (i % 2 == 0 ? first : second).push_back(note(start, length, pitch, velocity));
        // The second clip starts 1000 samples later.
        const std::int64_t offset = i % 2 == 0 ? 0 : 1000;
        expected.push_back({tickOf(start + offset), tickOf(start + length + offset), std::min(pitch, 127),
                            std::clamp(velocity, 1, 127)});
    }
    addMidiClip(session, 0, first);
    addMidiClip(session, 1000, second);
    session.tracks[1].clips[0].muted = true; // muted clips are exported too

    const auto path = std::filesystem::temp_directory_path() / "qnl-midi-export-test" / "sub" / "many.mid";
    std::filesystem::remove_all(path.parent_path().parent_path());
    std::string code;
    std::string message;
    const auto reply = exportMidiFile(session, {{"outPath", path.string()}}, code, message);
    ASSERT_TRUE(code.empty()) << message;
    EXPECT_EQ(reply["events"], 600);
    EXPECT_EQ(reply["bytes"], std::filesystem::file_size(path));

    juce::File file(path.string());
    juce::FileInputStream stream(file);
    juce::MidiFile midi;
    ASSERT_TRUE(midi.readFrom(stream, false));
    EXPECT_EQ(midi.getTimeFormat(), 960);
    ASSERT_EQ(midi.getNumTracks(), 1);
    std::multiset<std::tuple<std::int64_t, bool, int, int>> read;
    const juce::MidiMessageSequence& track = *midi.getTrack(0);
    for (const auto* holder : track) {
        const juce::MidiMessage& m = holder->message;
        if (m.isNoteOn())
            read.insert({static_cast<std::int64_t>(m.getTimeStamp()), true, m.getNoteNumber(), m.getVelocity()});
        else if (m.isNoteOff())
            read.insert({static_cast<std::int64_t>(m.getTimeStamp()), false, m.getNoteNumber(), 0});
        EXPECT_EQ(m.getChannel(), m.isNoteOnOrOff() ? 1 : 0);
    }
    std::multiset<std::tuple<std::int64_t, bool, int, int>> want;
    for (const Expected& e : expected) {
        want.insert({e.onTick, true, e.pitch, e.velocity});
        want.insert({e.offTick, false, e.pitch, 0});
    }
    EXPECT_EQ(read, want);
    std::filesystem::remove_all(path.parent_path().parent_path());
}

TEST(MidiFileExport, RefusalsAndReplacingAFile) {
    Session empty = sessionAt(48000.0, 120.0);
    addMidiClip(empty, 0, {});
    std::string code;
    std::string message;
    EXPECT_TRUE(exportMidiFile(empty, {{"outPath", "/tmp/x.mid"}}, code, message).is_null());
    EXPECT_EQ(code, "QNL-SESSION-0006");
    EXPECT_EQ(message, "No MIDI notes to export.");

    Session session = sessionAt(48000.0, 120.0);
    addMidiClip(session, 0, {note(0, 24000, 60, 100)});
    for (const auto& params : {nlohmann::json::object(), nlohmann::json{{"outPath", 5}}}) {
        code.clear();
        EXPECT_TRUE(exportMidiFile(session, params, code, message).is_null());
        EXPECT_EQ(code, "QNL-BRIDGE-0004");
        EXPECT_EQ(message, "exportMidi requires outPath: string.");
    }

    const auto dir = std::filesystem::temp_directory_path() / "qnl-midi-export-replace";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto path = dir / "a.mid";
    { std::ofstream(path) << std::string(4000, 'x'); }
    code.clear();
    const auto reply = exportMidiFile(session, {{"outPath", path.string()}}, code, message);
    EXPECT_TRUE(code.empty());
    EXPECT_EQ(reply, (nlohmann::json{{"outPath", path.string()}, {"events", 2}, {"bytes", 50}}));
    EXPECT_EQ(std::filesystem::file_size(path), 50u);

    // A directory in the way of the file: the write fails and says so.
    code.clear();
    EXPECT_TRUE(exportMidiFile(session, {{"outPath", dir.string()}}, code, message).is_null());
    EXPECT_EQ(code, "QNL-FILE-0003");
    EXPECT_EQ(message, "Failed to write MIDI file.");
    std::filesystem::remove_all(dir);
}
