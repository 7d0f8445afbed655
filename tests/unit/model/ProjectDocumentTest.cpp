// The project document codec: what the writer puts out the reader takes back
// unchanged, the lenient reading rules case by case, the order in which a
// read draws ids and reports clips, and the insert state of each chain.

#include "engine/model/ProjectDocument.h"
#include "engine/model/RecordLimits.h"
#include "engine/model/SaturatingArithmetic.h"
#include "engine/model/SessionJson.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace quenlar::engine {
namespace {

// Reads with ids "<prefix>#<n>" (n counting from 1) and notes every prefix drawn and every clip reported.
struct Reading {
    // Each prefix passed to the id hook, in call order. Tests compare this against the kinds they
    // expect a read to draw.
    std::vector<std::string> prefixes;
    // Ids of the clips handed to the clip hook, in the order of the calls.
    std::vector<std::string> clipsRead;
    // One counter shared by every prefix, so the number in "marker#2" counts all ids drawn so far,
    // not markers alone.
    int serial = 0;

    // Builds fresh hooks that capture this object, so the Reading must outlive the call. No
    // warning hook is set here.
    ProjectDocument read(const json& doc) {
        DocumentHooks hooks;
        // The serial is raised before it is formatted, so the first id drawn ends in "#1".
        hooks.newId = [this](const char* prefix) {
            prefixes.emplace_back(prefix);
            return std::string(prefix) + "#" + std::to_string(++serial);
        };
        // Takes the id at the moment of the report, so a clip renamed before it is reported shows
        // its new id.
        hooks.clipRead = [this](ClipRecord& clip) { clipsRead.push_back(clip.id); };
        return readProjectDocument(doc, hooks);
    }
};

// Gives every clip a non-empty file path built from its id, which an audio clip needs if it is to
// survive a read.
ClipRecord audioClip(const char* id, std::int64_t start, std::int64_t length) {
    ClipRecord clip;
    clip.id = id;
    clip.filePath = std::string("/media/") + id + ".wav";
    clip.timelineStartSample = start;
    clip.lengthSamples = length;
    return clip;
}

// Sets a string type, without which the reader drops an insert.
InsertRecord insert(const char* id, const char* type) {
    InsertRecord record;
    record.id = id;
    record.type = type;
    return record;
}

// A session that uses every record kind with values away from the defaults,
// kept in the order and ranges a read produces (clips by start, paths by
// base and channel, lane points by time, the tempo map starting at 0).
Session everyRecordKind() {
    Session s;
    s.projectId = "proj-1";
    // A non-ASCII character in the name checks that the writer and reader pass UTF-8 text through
    // as it is.
    s.name = "Song \u266a";
    // The first point sits at 0 with the same tempo as bpm, because a read puts the document bpm
    // first at 0 and a point at 0 sets the bpm.
    s.tempoMap = {TempoPoint{0, 97.5}, TempoPoint{44100, 140.0}};
    s.bpm = 97.5;
    // 48000 lies inside the 1000..768000 range a read keeps, so it is not replaced by 44100.
    s.sampleRate = 48000.0;
    // A 7/8 signature differs from the 4/4 default. A read turns values such as a numerator of 33
    // or a denominator of 3 into the default.
    s.sigNumerator = 7;
    s.sigDenominator = 8;
    s.frameRate = "25";
    s.videoPath = "/v.mp4";
    s.videoStartSample = 12;
    s.startTimecodeFrame = 90;
    s.genre = "g";
    s.mood = "m";
    s.tags = {"a", "b"};
    s.notes = "free text";
    s.masterGain = 0.3f; // not exact in binary: must come back as the same float
    s.masterInserts = {insert("mi", "limiter")};
    s.markers = {MarkerRecord{"m1", "Verse", 100, "#f00", 2.5}};
    // Bases 0 and 6 are even and at most 14, and they are listed in base order, as a read returns
    // them.
    s.outputPaths = {OutputPathRecord{0, "Main"}, OutputPathRecord{6, "Cue"}};
    // Channels 1 and 63 lie in 0..63 and are listed in channel order.
    s.inputPaths = {InputPathRecord{1, "Mic"}, InputPathRecord{63, "Last"}};

    // Pans stay within the clamp bounds, and channels is 1, below the 2 that a value of 3 is
    // clamped to.
    BusRecord bus;
    bus.id = "bus-a";
    bus.name = "Drums";
    bus.gain = 0.7f;
    bus.pan = -0.1f;
    bus.panL = -0.5f;
    bus.panR = 0.25f;
    bus.mute = true;
    bus.output = "hw:2";
    bus.channels = 1;
    // The send targets the other bus, because a bus's sends to itself are dropped on read.
    bus.sends = {SendRecord{"bus-b", 0.4f, true}};
    bus.inserts = {insert("bi", "compressor")};
    BusRecord other;
    other.id = "bus-b";
    other.name = "Verb";
    s.buses = {bus, other};

    // A lane needs an owner id to be kept. Its points are already in time order.
    LaneRecord lane;
    lane.id = "l1";
    lane.ownerId = "t1";
    lane.param = "pan";
    // false differs from the true a read gives a lane with no enabled field.
    lane.enabled = false;
    lane.points = {AutomationPoint{10, -0.5f}, AutomationPoint{20, 0.1f}};
    s.automationLanes = {lane};

    TrackRecord track;
    track.id = "t1";
    track.name = "Keys";
    track.gain = 0.9f;
    track.pan = 0.2f;
    track.panL = -0.3f;
    track.panR = 0.6f;
    track.solo = true;
    // The output names the first bus by its id.
    track.output = "bus-a";
    track.instrument = "synth";
    track.instrumentState = "c3RhdGU=";
    // One level deep, well under the nesting depth past which parameter values read as an empty
    // object.
    track.instrumentParams = json{{"cutoff", 0.5}};
    track.midiOut = true;
    track.group = "G";
    track.frozen = true;
    track.frozenPath = "/frozen.wav";
    track.channels = 1;
    track.sends = {SendRecord{"bus-a", 0.5f, false}, SendRecord{"bus-b", 0.25f, true}};
    InsertRecord delay = insert("ti", "delay");
    delay.bypassed = true;
    delay.params = json{{"mix", 0.3}};
    delay.stateBlob = "AAAA";
    // The key source names the second track of this session.
    delay.keySource = "t2";
    track.inserts = {delay};
    ClipRecord midi;
    midi.id = "c-midi";
    midi.kind = "midi";
    midi.filePath = "";
    // A MIDI clip is kept without a file path; only an audio clip without one is dropped.
    midi.timelineStartSample = 0;
    midi.lengthSamples = 44100;
    midi.notes = {NoteRecord{"n1", 5, 100, 64, 90}};
    midi.ccs = {CcRecord{"cc1", 7, 11, 64}};
    // Starts at 1000, after the MIDI clip at 0, so the list is already in the start order a read
    // sorts into.
    ClipRecord stretched = audioClip("c-str", 1000, 800);
    stretched.sourceOffsetSamples = 10;
    stretched.fadeInSamples = 3;
    stretched.fadeOutSamples = 4;
    stretched.fadeInShape = "exp";
    stretched.fadeOutShape = "s";
    stretched.muted = true;
    stretched.stretch = 2.0;
    stretched.stretchMode = "warp";
    stretched.origOffsetSamples = 5;
    stretched.origLengthSamples = 400;
    stretched.gain = 0.6f;
    track.clips = {midi, stretched};
    // The active lane is the first one and holds no clips, since the active lane's own clips are
    // never read. The parked clip on lane 2 is reported after the track's clips.
    track.takeLanes = {TrackRecord::TakeLaneRecord{"t1:lane:1", "Take 1", {}},
                       TrackRecord::TakeLaneRecord{"t1:lane:2", "Take 2", {audioClip("c-parked", 50, 10)}}};
    track.activeTakeLaneId = "t1:lane:1";
    TrackRecord plain;
    plain.id = "t2";
    plain.name = "t2";
    // A second track left at its defaults, named by the delay's key source.
    s.tracks = {track, plain};
    return s;
}

TEST(ProjectDocumentTest, WhatTheWriterPutsOutReadsBackUnchanged) {
    const Session original = everyRecordKind();
    DocumentTransport transport;
    transport.positionSamples = 777;
    transport.loop = DocumentLoop{100, 900, true};
    // The written JSON is the reference. The session is already in read order, so writing the read
    // result must give back exactly this.
    const json written = projectDocumentJson(original, transport);

    // Every record draws an id even when it keeps its own, and the expected draw order shows the
    // reader's sequence: project, markers, master inserts, then each bus before its inserts,
    // lanes, and each track before its inserts and clips. Within the MIDI clip the cc draws before
    // the note. The parked lane's clip draws after the track's own clips.
    Reading reading;
    const ProjectDocument read = reading.read(written);
    // Compares whole documents, so any field the reader changes or loses shows up here.
    EXPECT_EQ(projectDocumentJson(read.session, transport), written);
    // Every record draws a serial in document order, though each keeps its own id.
    EXPECT_EQ(reading.prefixes,
              (std::vector<std::string>{"proj", "marker", "insert", "bus", "insert", "bus", "lane", "track", "insert",
                                        "clip", "cc", "note", "clip", "clip", "track"}));

    const Session& s = read.session;
    // Exact float equality: the gains are not exact in binary, so a write and read must give back
    // the same float, not a near one.
    EXPECT_EQ(s.masterGain, original.masterGain);
    EXPECT_EQ(s.tracks[0].gain, original.tracks[0].gain);
    EXPECT_EQ(s.tracks[0].sends[1].gain, original.tracks[0].sends[1].gain);
    EXPECT_EQ(s.automationLanes[0].points[1].value, original.automationLanes[0].points[1].value);
    EXPECT_EQ(s.sampleRate, original.sampleRate);
    // Present only because the document was written with a transport.
    ASSERT_TRUE(read.transport.has_value());
    EXPECT_EQ(read.transport->positionSamples, 777);
    ASSERT_TRUE(read.transport->loop.has_value());
    EXPECT_EQ(read.transport->loop->startSample, 100);
    EXPECT_EQ(read.transport->loop->endSample, 900);
    EXPECT_TRUE(read.transport->loop->enabled);
    // Clips are reported as read: the track's in document order, then the parked lane's.
    EXPECT_EQ(reading.clipsRead, (std::vector<std::string>{"c-midi", "c-str", "c-parked"}));
}

// One lenient rule per row: a document and the part of the read result the rule decides.
struct LenientCase {
    // Label shown through SCOPED_TRACE when a row fails.
    const char* rule;
    std::string document;
    // Picks the part of the read result the rule decides and turns it into json, so each row
    // compares with a single EXPECT_EQ.
    std::function<json(const ProjectDocument&)> part;
    json expected;
};

// Gives the tempo map as [sample, bpm] pairs in stored order. In the tempo-points row, 401 becomes
// 400 and the point at -1 and the "x" element are dropped. The point at 200 with no bpm takes 100.
// After sorting, the document's 100 goes first at 0: (0,100), (50,400), (100,20), (200,100),
// (300,60).
json tempoJson(const ProjectDocument& d) {
    json out = json::array();
    for (const TempoPoint& p : d.session.tempoMap)
        out.push_back({p.sample, p.bpm});
    return out;
}

std::vector<LenientCase> lenientCases() {
    // Short name for the position bound the clamping rows expect.
    constexpr std::int64_t kMaxPos = kMaxSamplePosition;
    // 65 bytes, one over the 64-byte limit on output path names.
    const std::string longName(65, 'x');
    // Each row is read with a fresh Reading. A row whose extractor is a one-liner carries its
    // whole rule in its label.
    return {
        {"a document that is no object reads as an empty one", R"([1, 2])",
         [](const ProjectDocument& d) {
             // An array where an object is expected gives every default: "Untitled", 120 bpm,
             // 44100 Hz, no tracks and no transport.
             return json{d.session.name, d.session.bpm, d.session.sampleRate, d.session.tracks.size(),
                         d.transport.has_value()};
         },
         json{"Untitled", 120.0, 44100.0, 0, false}},
        {"values of the wrong type count as absent",
         R"({"name": 5, "bpm": "fast", "frameRate": null, "masterGain": "loud", "tags": "solo"})",
         [](const ProjectDocument& d) {
             // A number for name, a string for bpm or masterGain, null for frameRate and a string
             // for tags each fall back to the default: "Untitled", 120, "30", 1.0 and an empty
             // list.
             return json{d.session.name, d.session.bpm, d.session.frameRate, d.session.masterGain, d.session.tags};
         },
         json{"Untitled", 120.0, "30", 1.0, json::array()}},
        {"a bpm that is not positive is held to the lowest tempo; signatures below 1 take the defaults",
         R"({"bpm": -5, "sigNumerator": 0, "sigDenominator": -2})",
         [](const ProjectDocument& d) {
             // bpm -5 becomes 20, the lowest tempo. A numerator of 0 and a denominator of -2 both
             // become 4.
             return json{d.session.bpm, d.session.sigNumerator, d.session.sigDenominator};
         },
         json{20.0, 4, 4}},
        {"a 32-bit field beyond the int range counts as absent", R"({"sigNumerator": 4294967296})",
         [](const ProjectDocument& d) { return json(d.session.sigNumerator); }, json(4)},
        {"integers are truncated, clamped to the position range, or absent beyond int64",
         R"({"videoStartSample": 12.9, "startTimecodeFrame": 4611686018427387904,
            "markers": [{"positionSamples": 1e30}]})",
         [](const ProjectDocument& d) {
             // 12.9 is truncated to 12. The timecode frame above the position range is clamped to
             // kMaxPos. 1e30 lies beyond int64, so it counts as absent and the marker position is
             // 0.
             return json{d.session.videoStartSample, d.session.startTimecodeFrame,
                         d.session.markers.at(0).positionSamples};
         },
         json{12, kMaxPos, 0}},
        {"gains and pans get the bounds of the commands that set them",
         R"({"masterGain": 1e6, "buses": [{"id": "b", "gain": -2, "pan": 9}],
            "tracks": [{"id": "t", "gain": 1e30, "pan": -9, "panL": -3, "panR": 3,
                        "sends": [{"busId": "b", "gain": 50}],
                        "clips": [{"id": "m", "kind": "midi", "gain": 12}]}]})",
         [](const ProjectDocument& d) {
             // Every value lands on a bound: the bus gain of -2 on 0, the pans of ±9 and ±3 on
             // kMinPan or kMaxPan, and the gains of 1e6, 1e30, 50 and 12 on kMaxGain. 1e30 still
             // fits a float, so it is clamped, whereas 1e39 in a later row counts as absent.
             const TrackRecord& t = d.session.tracks.at(0);
             const BusRecord& b = d.session.buses.at(0);
             return json{d.session.masterGain, b.gain, b.pan, t.gain, t.pan, t.panL, t.panR, t.sends.at(0).gain,
                         t.clips.at(0).gain};
         },
         json{kMaxGain, 0.0, kMaxPan, kMaxGain, kMinPan, kMinPan, kMaxPan, kMaxGain, kMaxGain}},
        {"a tempo the commands refuse is held to their range; such a signature reads as absent",
         R"({"bpm": 1e6, "sigNumerator": 33, "sigDenominator": 3})",
         [](const ProjectDocument& d) {
             // bpm 1e6 is held to 400, and the tempo map holds that one point at 0. Numerator 33
             // and denominator 3 read as absent and become 4.
             return json{d.session.bpm, tempoJson(d), d.session.sigNumerator, d.session.sigDenominator};
         },
         json{400.0, json{{0, 400.0}}, 4, 4}},
        {"note, event and automation positions are held to the position range",
         R"({"tracks": [{"id": "t", "clips": [{"id": "m", "kind": "midi", "lengthSamples": 9223372036854775807,
            "timelineStartSample": -9223372036854775808,
            "notes": [{"start": 4611686018427387904, "length": 2305843009213693953}],
            "ccs": [{"time": -4611686018427387904}]}]}],
            "automationLanes": [{"ownerId": "t", "points": [{"time": 9223372036854775807, "value": 1}]}]})",
         [](const ProjectDocument& d) {
             // The int64 extremes on the clip and the large note and event values all end up at
             // +kMaxPos or -kMaxPos, so the range is symmetric about 0.
             const ClipRecord& c = d.session.tracks.at(0).clips.at(0);
             return json{c.lengthSamples, c.timelineStartSample, c.notes.at(0).startSample,
                         c.notes.at(0).lengthSamples, c.ccs.at(0).timeSamples,
                         d.session.automationLanes.at(0).points.at(0).time};
         },
         json{kMaxPos, -kMaxPos, kMaxPos, kMaxPos, -kMaxPos, kMaxPos}},
        {"a float beyond single precision counts as absent", R"({"masterGain": 1e39})",
         [](const ProjectDocument& d) { return json(d.session.masterGain); }, json(1.0)},
        {"sample rates outside 1000..768000 read as 44100",
         R"({"sampleRate": 999, "tracks": []})",
         [](const ProjectDocument& d) { return json(d.session.sampleRate); }, json(44100.0)},
        {"the highest sample rate is kept", R"({"sampleRate": 768000})",
         [](const ProjectDocument& d) { return json(d.session.sampleRate); }, json(768000.0)},
        {"tempo points: tempos held to 20..400, before the timeline dropped, sorted, the document bpm first at 0",
         R"({"bpm": 100, "tempoMap": [{"sample": 300, "bpm": 60}, {"sample": 50, "bpm": 401},
            {"sample": -1, "bpm": 90}, {"sample": 200}, "x", {"sample": 100, "bpm": 20}]})",
         tempoJson, json{{0, 100.0}, {50, 400.0}, {100, 20.0}, {200, 100.0}, {300, 60.0}}},
        {"a tempo point at 0 sets the bpm", R"({"bpm": 100, "tempoMap": [{"sample": 0, "bpm": 80}]})",
         [](const ProjectDocument& d) { return json{tempoJson(d), d.session.bpm}; },
         json{json{{0, 80.0}}, 80.0}},
        {"tags keep only strings", R"({"tags": ["a", 1, null, "b"]})",
         [](const ProjectDocument& d) { return json(d.session.tags); }, json{"a", "b"}},
        {"an object list gives its member values in key order (a record-shaped object gives no records)",
         R"({"markers": {"b": {"id": "mb"}, "a": {"id": "ma"}}, "outputPaths": {"base": 2, "name": "one"}})",
         [](const ProjectDocument& d) {
             // The markers object gives its values in key order ("a" before "b"), so "ma" comes
             // first. outputPaths is one record-shaped object whose values, 2 and "one", are no
             // records, so no paths result.
             return json{d.session.markers.at(0).id, d.session.markers.at(1).id, d.session.outputPaths.size()};
         },
         json{"ma", "mb", 0}},
        {"output paths need an even base up to 14 and a name of 1 to 64 bytes; sorted by base",
         std::string(R"({"outputPaths": [{"base": 4, "name": "four"}, {"base": 3, "name": "odd"},
            {"base": 16, "name": "high"}, {"base": 2, "name": ""}, {"base": 2, "name": ")") + longName +
             R"("}, {"base": 0, "name": "zero"}]})",
         [](const ProjectDocument& d) {
             // Bases 4 and 0 are kept. 3 is odd, 16 is above 14, and the empty name and the
             // 65-byte name are rejected. Sorting puts 0 before 4.
             json out = json::array();
             for (const auto& p : d.session.outputPaths)
                 out.push_back({p.base, p.name});
             return out;
         },
         json{{0, "zero"}, {4, "four"}}},
        {"input paths need a channel 0..63; sorted by channel",
         R"({"inputPaths": [{"channel": 63, "name": "last"}, {"channel": 64, "name": "no"},
            {"channel": -1, "name": "no"}, {"channel": 1.9, "name": "one"}]})",
         [](const ProjectDocument& d) {
             // Channels 64 and -1 fall outside 0..63. 1.9 is truncated to 1, and sorting puts 1
             // before 63.
             json out = json::array();
             for (const auto& p : d.session.inputPaths)
                 out.push_back({p.channel, p.name});
             return out;
         },
         json{{1, "one"}, {63, "last"}}},
        {"an insert without a string type is dropped",
         R"({"masterInserts": [{"id": "x"}, {"type": 5}, "gain"]})",
         [](const ProjectDocument& d) { return json(d.session.masterInserts.size()); }, json(0)},
        {"buses without a string id are dropped; strip fields are clamped",
         R"({"buses": [{"name": "no id"}, {"id": 5}, {"id": "b", "panL": -3, "panR": 0.5, "channels": 3}]})",
         [](const ProjectDocument& d) {
             // The bus without an id and the one with a numeric id are dropped. In the one kept,
             // panL -3 is clamped to -1 and channels 3 to 2.
             const BusRecord& b = d.session.buses.at(0);
             return json{d.session.buses.size(), b.name, b.panL, b.panR, b.channels};
         },
         json{1, "b", -1.0, 0.5, 2}},
        {"automation lanes need an owner; points are sorted by time, equal times in order",
         R"({"automationLanes": [{"id": "gone"}, {"ownerId": "t", "points": [{"time": 30, "value": 1},
            {"time": 10, "value": 0.5}, 4, {"time": 10, "value": 0.25}]}]})",
         [](const ProjectDocument& d) {
             // The lane without an owner is dropped. The kept one gets the defaults "gain" and
             // enabled. The bare 4 is skipped, and the two points at time 10 keep their document
             // order, 0.5 before 0.25.
             const LaneRecord& lane = d.session.automationLanes.at(0);
             json out = json{d.session.automationLanes.size(), lane.param, lane.enabled};
             for (const auto& p : lane.points)
                 out.push_back({p.time, p.value});
             return out;
         },
         json{1, "gain", true, {10, 0.5}, {10, 0.25}, {30, 1.0}}},
        {"clips: an audio clip without a file path is dropped; notes and events default",
         R"({"tracks": [{"id": "t", "clips": [{"id": "nofile"}, 7, {"id": "m", "kind": "midi",
            "notes": [{"pitch": 4294967296}, 3], "ccs": {"e": {"time": -5}}}]}]})",
         [](const ProjectDocument& d) {
             // The audio clip without a file and the bare 7 are dropped. Pitch 2^32 is out of int
             // range, so it takes 60 and velocity takes 100. The note 3 is skipped. The event
             // given as an object list gets controller 1, and its time -5 is in range, so it is
             // kept.
             const ClipRecord& c = d.session.tracks.at(0).clips.at(0);
             return json{d.session.tracks.at(0).clips.size(), c.id, c.notes.size(), c.notes.at(0).pitch,
                         c.notes.at(0).velocity, c.ccs.at(0).controller, c.ccs.at(0).timeSamples};
         },
         json{1, "m", 1, 60, 100, 1, -5}},
        {"a track's active lane naming no lane gets the implied first lane made real",
         R"({"tracks": [{"id": "t", "activeTakeLaneId": "gone", "takeLanes": [{"id": "t:lane:1", "clips": []}]},
            {"id": "u", "activeTakeLaneId": "gone"}]})",
         [](const ProjectDocument& d) {
             // Track t's active id "gone" names no lane. The implied lane is made real as
             // t:lane:2, the next number after the existing t:lane:1, and placed first. Track u
             // has no lanes, so its active id is cleared and no lane is made.
             const TrackRecord& t = d.session.tracks.at(0);
             return json{t.activeTakeLaneId, t.takeLanes.size(), t.takeLanes.at(0).id,
                         d.session.tracks.at(1).activeTakeLaneId, d.session.tracks.at(1).takeLanes.size()};
         },
         json{"t:lane:2", 2, "t:lane:2", "", 0}},
        {"the active lane's own clips are never read",
         R"({"tracks": [{"id": "t", "activeTakeLaneId": "t:lane:1", "clips": [{"id": "a", "filePath": "/a"}],
            "takeLanes": [{"id": "t:lane:1", "clips": [{"id": "hidden", "filePath": "/h"}]}]}]})",
         [](const ProjectDocument& d) {
             // The track's own clip "a" is kept, while the active lane t:lane:1 comes back with no
             // clips, since "hidden" is never read.
             const TrackRecord& t = d.session.tracks.at(0);
             return json{t.clips.size(), t.takeLanes.at(0).clips.size()};
         },
         json{1, 0}},
        {"sends: a bus's sends to itself are dropped without counting, a track's are kept; a list stops at 16",
         R"({"buses": [{"id": "b", "sends": [{"busId": "b"}, {"busId": "c"}, {"busId": "c"}, {"busId": "c"},
            {"busId": "c"}, {"busId": "c"}, {"busId": "c"}, {"busId": "c"}, {"busId": "c"}, {"busId": "c"},
            {"busId": "c"}, {"busId": "c"}, {"busId": "c"}, {"busId": "c"}, {"busId": "c"}, {"busId": "c"},
            {"busId": "c"}, {"busId": "c"}, {"gain": 1}]}],
            "tracks": [{"id": "t", "sends": {"only": {"busId": "t", "gain": 0.5}}}]})",
         [](const ProjectDocument& d) {
             // The bus's send to itself is dropped without counting toward the limit. Seventeen
             // sends to "c" follow, so exactly kMaxSendsPerList are kept and the first is to "c".
             // The track's send to its own id is kept.
             return json{d.session.buses.at(0).sends.size(), d.session.buses.at(0).sends.at(0).busId,
                         d.session.tracks.at(0).sends.size(), d.session.tracks.at(0).sends.at(0).gain};
         },
         json{kMaxSendsPerList, "c", 1, 0.5}},
        {"transport: the playhead and loop start held at 0, an end before the start moves to it",
         R"({"transport": {"positionSamples": -100,
            "loop": {"startSample": 1000, "endSample": 500, "enabled": true}}})",
         [](const ProjectDocument& d) {
             // Position -100 becomes 0. End 500 lies before start 1000, so it moves to 1000, and
             // the loop comes back disabled.
             const DocumentLoop& loop = d.transport.value().loop.value();
             return json{d.transport->positionSamples, loop.startSample, loop.endSample, loop.enabled};
         },
         json{0, 1000, 1000, false}},
        {"transport: a loop start below 0 is held at 0, its end compared with the start as stored",
         R"({"transport": {"loop": {"startSample": -10, "endSample": -5, "enabled": true}}})",
         [](const ProjectDocument& d) {
             // Start -10 is held at 0. End -5 is not before the document's -10, so it stays -5
             // even though it is below the held start, and the loop stays enabled.
             const DocumentLoop& loop = d.transport.value().loop.value();
             return json{loop.startSample, loop.endSample, loop.enabled};
         },
         json{0, -5, true}},
        {"a transport that is no object, or a loop that is none, is left alone",
         R"({"transport": {"positionSamples": 5, "loop": []}})",
         [](const ProjectDocument& d) { return json{d.transport.has_value(), d.transport->loop.has_value()}; },
         json{true, false}},
    };
}

TEST(ProjectDocumentTest, LenientRulesCaseByCase) {
    for (const LenientCase& c : lenientCases()) {
        // Names the failing row's rule in the failure output.
        SCOPED_TRACE(c.rule);
        // A fresh Reading per row restarts the serial and the records.
        Reading reading;
        EXPECT_EQ(c.part(reading.read(json::parse(c.document))), c.expected);
    }
}

TEST(ProjectDocumentTest, AnInsertChainKeepsAtMostItsLimit) {
    json chain = json::array();
    // Three past the chain limit, so the read must cut the chain.
    for (std::size_t i = 0; i < kMaxInsertsPerChain + 3; ++i)
        chain.push_back({{"id", "i" + std::to_string(i)}, {"type", "gain"}});
    Reading reading;
    const ProjectDocument read = reading.read(json{{"masterInserts", chain}});
    // ASSERT stops the test before back() would run on too short a list.
    ASSERT_EQ(read.session.masterInserts.size(), kMaxInsertsPerChain);
    // The cut keeps the first inserts: the last one kept is the one at index limit-1.
    EXPECT_EQ(read.session.masterInserts.back().id, "i" + std::to_string(kMaxInsertsPerChain - 1));
    // Inserts beyond the limit draw no id.
    EXPECT_EQ(reading.prefixes.size(), 1 + kMaxInsertsPerChain);
}

TEST(ProjectDocumentTest, BusesBeyondTheLimitAreDroppedUnread) {
    json buses = json::array();
    for (std::size_t i = 0; i < kMaxBuses + 5; ++i)
        buses.push_back({{"id", "b" + std::to_string(i)}});
    Reading reading;
    // Five more buses than the limit.
    const ProjectDocument read = reading.read(json{{"buses", buses}});
    ASSERT_EQ(read.session.buses.size(), kMaxBuses);
    // The first kMaxBuses buses are kept in document order.
    EXPECT_EQ(read.session.buses.back().id, "b" + std::to_string(kMaxBuses - 1));
    // The project id, then one id per bus kept.
    EXPECT_EQ(reading.prefixes.size(), 1 + kMaxBuses);
}

TEST(ProjectDocumentTest, TheSessionKeepsAtMostItsInsertBudgetInReadingOrder) {
    // Builds a full chain whose ids are "<owner>.<index>", so each kept insert shows its owner and
    // position.
    const auto chain = [](const std::string& owner) {
        json list = json::array();
        for (std::size_t i = 0; i < kMaxInsertsPerChain; ++i)
            list.push_back({{"id", owner + "." + std::to_string(i)}, {"type", "gain"}});
        return list;
    };
    // Full chains on the master, one bus and enough tracks to pass the budget by more than a chain.
    const std::size_t trackCount = kMaxInsertsPerSession / kMaxInsertsPerChain + 2;
    // The master and the bus each hold a full chain. The tracks then add kMaxInsertsPerSession /
    // kMaxInsertsPerChain + 2 more chains, so the total is more than the budget plus one chain, as
    // the ASSERT_GT checks.
    json doc{{"masterInserts", chain("m")}, {"buses", json::array({{{"id", "b"}, {"inserts", chain("b")}}})}};
    doc["tracks"] = json::array();
    // Every insert id in the order the reader meets them: master, then the bus, then each track.
    std::vector<std::string> order;
    for (const json& i : doc["masterInserts"])
        order.push_back(i["id"]);
    for (const json& i : doc["buses"][0]["inserts"])
        order.push_back(i["id"]);
    for (std::size_t t = 0; t < trackCount; ++t) {
        const std::string id = "t" + std::to_string(t);
        doc["tracks"].push_back({{"id", id}, {"inserts", chain(id)}});
        for (const json& i : doc["tracks"].back()["inserts"])
            order.push_back(i["id"]);
    }
    ASSERT_GT(order.size(), kMaxInsertsPerSession + kMaxInsertsPerChain);
    // The budget keeps the first kMaxInsertsPerSession inserts in that order.
    order.resize(kMaxInsertsPerSession);

    Reading reading;
    const ProjectDocument read = reading.read(doc);
    std::vector<std::string> kept;
    for (const InsertRecord& i : read.session.masterInserts)
        kept.push_back(i.id);
    for (const BusRecord& bus : read.session.buses)
        for (const InsertRecord& i : bus.inserts)
            kept.push_back(i.id);
    for (const TrackRecord& track : read.session.tracks)
        for (const InsertRecord& i : track.inserts)
            kept.push_back(i.id);
    EXPECT_EQ(kept, order);
    EXPECT_EQ(insertCount(read.session), kMaxInsertsPerSession);
    // Every track is kept, the late ones with empty chains.
    EXPECT_EQ(read.session.tracks.size(), trackCount);
    // The last track lies past the budget, so it is kept with an empty chain rather than dropped.
    EXPECT_TRUE(read.session.tracks.back().inserts.empty());
}

TEST(ProjectDocumentTest, IdsAreDrawnInDocumentOrderAndFillMissingIds) {
    // Keys are listed out of the reader's order, and several records lack ids, to show that the
    // draw order is the reader's own.
    const json doc = json::parse(R"({
        "tracks": [{"id": "t", "inserts": [{"type": "eq"}],
                    "clips": [{"kind": "midi", "timelineStartSample": 9, "notes": [{}], "ccs": [{}]},
                              {"id": "early", "filePath": "/a", "timelineStartSample": 1}, {"id": "dropped"}],
                    "activeTakeLaneId": "t:lane:1",
                    "takeLanes": [{"id": "t:lane:1"}, {"id": "t:lane:2", "clips": [{"filePath": "/p"}]}]}],
        "automationLanes": [{"ownerId": "t"}],
        "buses": [{"id": "b", "inserts": [{"id": "own", "type": "gate"}]}],
        "masterInserts": [{"type": "limiter"}],
        "markers": [{}],
        "projectId": "keep"})");
    Reading reading;
    const ProjectDocument read = reading.read(doc);
    // Counting the draws gives: proj #1 (kept as "keep"), marker #2, master insert #3, bus #4
    // (keeps "b"), "own" #5, lane #6, track #7, insert #8, MIDI clip #9, cc #10, note #11, "early"
    // #12, "dropped" #13, parked clip #14. A clip dropped for lacking a file still draws an id.
    EXPECT_EQ(reading.prefixes, (std::vector<std::string>{"proj", "marker", "insert", "bus", "insert", "lane",
                                                          "track", "insert", "clip", "cc", "note", "clip", "clip",
                                                          "clip"}));
    EXPECT_EQ(read.session.projectId, "keep");
    EXPECT_EQ(read.session.markers.at(0).id, "marker#2");
    EXPECT_EQ(read.session.masterInserts.at(0).id, "insert#3");
    EXPECT_EQ(read.session.buses.at(0).inserts.at(0).id, "own");
    EXPECT_EQ(read.session.automationLanes.at(0).id, "lane#6");
    const TrackRecord& track = read.session.tracks.at(0);
    EXPECT_EQ(track.inserts.at(0).id, "insert#8");
    // Sorted by start; the MIDI clip's notes and events drew their ids after the clip's.
    ASSERT_EQ(track.clips.size(), 2u);
    // Start 1 sorts before the MIDI clip's 9.
    EXPECT_EQ(track.clips[0].id, "early");
    EXPECT_EQ(track.clips[1].id, "clip#9");
    EXPECT_EQ(track.clips[1].ccs.at(0).id, "cc#10");
    EXPECT_EQ(track.clips[1].notes.at(0).id, "note#11");
    // The active lane holds no clips, so the clip on lane 2 drew #14.
    EXPECT_EQ(track.takeLanes.at(1).clips.at(0).id, "clip#14");
    // Reported in document order, before sorting; the dropped clip is not reported.
    EXPECT_EQ(reading.clipsRead, (std::vector<std::string>{"clip#9", "early", "clip#14"}));
}

TEST(ProjectDocumentTest, InsertStateShowsWhatEachChainReports) {
    InsertRecord record = insert("i1", "plugin:x");
    record.keySource = "t2";
    record.loadError = "gone";
    record.params = json{{"mix", 0.5}};
    // The expected JSON shows these as loading, missing and a latency of 64 samples.
    const InsertLiveState live{true, true, 64};
    const json common = {{"id", "i1"}, {"type", "plugin:x"}, {"bypassed", false}, {"params", record.params},
                         {"loading", true}, {"missing", true}};
    json master = common;
    master["keySource"] = "t2";
    master["latencySamples"] = 64;
    json track = master;
    track["loadError"] = "gone";
    // The bus chain reports only the common fields. The master adds keySource and latencySamples,
    // and the track chain also adds loadError.
    EXPECT_EQ(insertStateJson(record, live, InsertChain::bus), common);
    EXPECT_EQ(insertStateJson(record, live, InsertChain::master), master);
    EXPECT_EQ(insertStateJson(record, live, InsertChain::track), track);
}

// What the reader leaves out of a record it keeps, it says in a warning: the
// notes of a clip past kMaxNotesPerClip (elements that are no note are not
// counted), and parameter values nested deeper than 8 levels, which read as
// an empty object; values of 8 levels stand as they are.
TEST(ProjectDocumentTest, WhatTheReaderLeavesOutItSaysInAWarning) {
    // Depth 1 is {"gain": 0.5}; each further level wraps the value in one more "inner" object.
    // Depth 8 is at the limit and depth 9 is past it.
    const auto paramsOfDepth = [](int depth) {
        json value = json::object({{"gain", 0.5}});
        for (int level = 1; level < depth; ++level)
            value = json::object({{"inner", std::move(value)}});
        return value;
    };
    constexpr std::size_t kExtra = 3;
    json notes = json::array();
    // kExtra notes past the limit. The string pushed after them is no note, so it is not counted
    // in the warning.
    for (std::size_t k = 0; k < kMaxNotesPerClip + kExtra; ++k)
        notes.push_back({{"id", "n" + std::to_string(k)}, {"start", k}, {"length", 1}, {"pitch", 60}});
    notes.push_back("not a note");
    json doc = {{"tracks", json::array({{{"id", "t"},
                                         {"instrumentParams", paramsOfDepth(9)},
                                         {"inserts", json::array({{{"id", "kept"}, {"type", "gain"},
                                                                   {"params", paramsOfDepth(8)}},
                                                                  {{"id", "deep"}, {"type", "gain"},
                                                                   {"params", paramsOfDepth(40)}}})},
                                         {"clips", json::array({{{"id", "c"}, {"kind", "midi"},
                                                                 {"notes", std::move(notes)}}})}}})}};
    std::vector<json> warnings;
    DocumentHooks hooks;
    int serial = 0;
    // Ids here have no separator, e.g. "note1"; the test only checks ids taken from the document.
    hooks.newId = [&](const char* prefix) { return std::string(prefix) + std::to_string(++serial); };
    hooks.warn = [&](json warning) { warnings.push_back(std::move(warning)); };
    const ProjectDocument read = readProjectDocument(doc, hooks);

    const TrackRecord& track = read.session.tracks.at(0);
    // Depth 9 is past the limit, so it reads as an empty object.
    EXPECT_EQ(track.instrumentParams, json::object());
    ASSERT_EQ(track.inserts.size(), 2u);
    EXPECT_EQ(track.inserts[0].params, paramsOfDepth(8));
    EXPECT_EQ(track.inserts[1].params, json::object());
    const ClipRecord& clip = track.clips.at(0);
    ASSERT_EQ(clip.notes.size(), kMaxNotesPerClip);
    EXPECT_EQ(clip.notes.back().id, "n" + std::to_string(kMaxNotesPerClip - 1));

    const std::string limit = std::to_string(kMaxNotesPerClip);
    const std::string deep = "Parameter values nested deeper than 8 levels were not read.";
    // Warnings arrive in reading order: the track's instrument parameters, then its deep insert,
    // then its clip's notes.
    const std::vector<json> expected = {
        {{"code", "QNL-SESSION-0006"}, {"message", deep}, {"trackId", "t"}},
        {{"code", "QNL-SESSION-0006"}, {"message", deep}, {"insertId", "deep"}},
        {{"code", "QNL-SESSION-0006"},
         {"message", "Clip holds more than " + limit + " notes; " + std::to_string(kExtra) + " after the first " +
                         limit + " were not read."},
         {"clipId", "c"}},
    };
    EXPECT_EQ(warnings, expected);

    // Without the hook the reader reads the same and says nothing.
    hooks.warn = nullptr;
    // Clearing the hook changes nothing but the warnings; the notes are cut all the same.
    EXPECT_EQ(readProjectDocument(doc, hooks).session.tracks.at(0).clips.at(0).notes.size(), kMaxNotesPerClip);
}

// The one note rule: a clip of `held` notes takes `added` more while the sum stays within the limit.
TEST(ProjectDocumentTest, NotesFitWithinTheClipLimit) {
    constexpr std::size_t kMax = kMaxNotesPerClip;
    // The SIZE_MAX rows check the sum without wraparound: 3 + SIZE_MAX would wrap to 2 and wrongly
    // fit. kMax/2 twice never exceeds kMax, even when kMax is odd.
    const std::vector<std::tuple<std::size_t, std::size_t, bool>> cases = {
        {0, 0, true},        {0, kMax, true},        {0, kMax + 1, false},    {kMax - 1, 1, true},
        {kMax, 0, true},     {kMax, 1, false},       {kMax + 1, 0, false},    {1, kMax, false},
        {kMax / 2, kMax / 2, true}, {3, SIZE_MAX, false}, {SIZE_MAX, 1, false},
    };
    for (const auto& [held, added, fits] : cases)
        EXPECT_EQ(notesFit(held, added), fits) << held << " + " << added;
}

// A later record of an id its kind already has gets a new id of its kind's
// prefix and one warning naming it; the first keeps its id. Tracks and buses
// share their ids (a send or a lane names either); notes and controller events
// are unique within their clip only. A clip is renamed before it is reported.
TEST(ProjectDocumentTest, RepeatedIdsAreRenamedWithAWarning) {
    // Two notes and two events repeat ids within one clip, so the second of each must be renamed.
    const json midiClip = {{"id", "c1"}, {"kind", "midi"}, {"timelineStartSample", 0}, {"lengthSamples", 10},
                           {"notes", json::array({{{"id", "n1"}, {"start", 0}, {"length", 1}},
                                                  {{"id", "n1"}, {"start", 1}, {"length", 1}}})},
                           {"ccs", json::array({{{"id", "k1"}, {"time", 0}}, {{"id", "k1"}, {"time", 1}}})}};
    // Reuses note id n1 in another clip, where it is its own and stays.
    const json otherMidi = {{"id", "c2"}, {"kind", "midi"}, {"timelineStartSample", 20}, {"lengthSamples", 10},
                            {"notes", json::array({{{"id", "n1"}, {"start", 0}, {"length", 1}}})}};
    // Reuses clip id c1 on another track, where it clashes and is renamed.
    const json audio = {{"id", "c1"}, {"kind", "audio"}, {"filePath", "/a.wav"}, {"timelineStartSample", 40},
                        {"lengthSamples", 10}};
    const json doc = {
        {"markers", json::array({{{"id", "m1"}}, {{"id", "m1"}}})},
        {"masterInserts", json::array({{{"id", "i1"}, {"type", "gain"}}})},
        {"buses", json::array({{{"id", "s1"}, {"inserts", json::array({{{"id", "i1"}, {"type", "gain"}}})}}})},
        {"automationLanes", json::array({{{"id", "l1"}, {"ownerId", "s1"}, {"param", "gain"}},
                                         {{"id", "l1"}, {"ownerId", "s1"}, {"param", "pan"}}})},
        {"tracks", json::array({{{"id", "t1"}, {"clips", json::array({midiClip, otherMidi})}},
                                {{"id", "t1"}, {"clips", json::array({audio})}},
                                {{"id", "s1"}}})}};
    Reading reading;
    std::vector<json> warnings;
    DocumentHooks hooks;
    // The "#new" mark lets the check below tell a drawn id from one given in the document.
    hooks.newId = [&reading](const char* prefix) { return std::string(prefix) + "#new" + std::to_string(++reading.serial); };
    hooks.clipRead = [&reading](ClipRecord& clip) { reading.clipsRead.push_back(clip.id); };
    hooks.warn = [&warnings](json warning) { warnings.push_back(std::move(warning)); };
    const Session s = readProjectDocument(doc, hooks).session;

    // (kind in the message, key, the id given twice, the id the later record has now)
    const std::string renamedNote = s.tracks[0].clips[0].notes[1].id;
    const std::vector<std::tuple<std::string, std::string, std::string, std::string>> renamed = {
        {"Note", "noteId", "n1", renamedNote},
        {"Controller event", "ccId", "k1", s.tracks[0].clips[0].ccs[1].id},
        {"Clip", "clipId", "c1", s.tracks[1].clips[0].id},
        {"Marker", "markerId", "m1", s.markers[1].id},
        {"Insert", "insertId", "i1", s.buses[0].inserts[0].id},
        {"Automation lane", "laneId", "l1", s.automationLanes[1].id},
        {"Track", "trackId", "t1", s.tracks[1].id},
        {"Track", "trackId", "s1", s.tracks[2].id},
    };
    // One warning per renamed record: eight.
    ASSERT_EQ(warnings.size(), renamed.size());
    for (const auto& [kind, key, given, now] : renamed) {
        SCOPED_TRACE(kind + " " + given);
        EXPECT_NE(now, given);
        EXPECT_NE(now.find("#new"), std::string::npos);
        // The structured bindings are captured by name, since C++17 lambdas cannot capture them
        // implicitly.
        const auto it = std::find_if(warnings.begin(), warnings.end(),
                                     [&, &key = key, &now = now](const json& w) { return w.contains(key) && w[key] == now; });
        ASSERT_NE(it, warnings.end());
        EXPECT_EQ((*it)["code"], "QNL-SESSION-0003");
        EXPECT_EQ((*it)["message"], kind + " id " + given + " appears more than once in the file; the later one is now " +
                                        now + ".");
    }
    // The first of each keeps its id; a note id of another clip is its own.
    EXPECT_EQ(s.tracks[0].id, "t1");
    EXPECT_EQ(s.buses[0].id, "s1");
    EXPECT_EQ(s.tracks[0].clips[0].id, "c1");
    EXPECT_EQ(s.tracks[0].clips[0].notes[0].id, "n1");
    EXPECT_EQ(s.tracks[0].clips[1].notes[0].id, "n1");
    EXPECT_EQ(s.masterInserts[0].id, "i1");
    EXPECT_EQ(s.markers[0].id, "m1");
    EXPECT_EQ(s.automationLanes[0].id, "l1");
    // Clips are reported with the ids they keep.
    EXPECT_EQ(reading.clipsRead, (std::vector<std::string>{"c1", "c2", s.tracks[1].clips[0].id}));
    // Without a warning hook the records are renamed all the same.
    const Session quiet = readProjectDocument(doc, DocumentHooks{hooks.newId, nullptr, nullptr}).session;
    EXPECT_NE(quiet.tracks[1].id, "t1");
    EXPECT_NE(quiet.tracks[1].clips[0].id, "c1");
}

} // namespace
} // namespace quenlar::engine
