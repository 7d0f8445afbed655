// Snapshot building: which records enter the graph, the bus order, routing,
// latency compensation, the monitoring and recording rules, MIDI events,
// automation binding and key inputs. Most builds use a test factory whose
// processors report the latency their type names ("lat:N"), so latency sums
// follow from the session alone.

#include "tests/support/EngineCoreTestAccess.h"
#include "tests/unit/render/RecordFixtures.h"
#include "tests/unit/render/TestDsp.h"

#include "engine/render/AutomationCurve.h"
#include "engine/render/FaderRamp.h"
#include "engine/render/MidiCarry.h"
#include "engine/render/MixScratch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace quenlar::engine {
namespace {

using testing::TestDsp;

// This builds an insert record in one line. An empty `keySource` means the insert takes no key
// input.
InsertRecord insert(std::string id, std::string type, bool bypassed = false, std::string keySource = "") {
    InsertRecord record;
    record.id = std::move(id);
    record.type = std::move(type);
    record.bypassed = bypassed;
    record.keySource = std::move(keySource);
    return record;
}

using fixtures::track;

// This builds a bus in one line. Each target becomes a send of gain 0.5 with `false` in its third
// field, which the send tests read as post-fader.
BusRecord bus(std::string id, std::string output = "", std::vector<std::string> sendsTo = {},
              std::vector<InsertRecord> inserts = {}) {
    BusRecord record;
    record.id = std::move(id);
    record.output = std::move(output);
    for (std::string& target : sendsTo)
        record.sends.push_back(SendRecord{std::move(target), 0.5f, false});
    record.inserts = std::move(inserts);
    return record;
}

// This builds a clip of kind "midi" that has no notes yet. Notes are placed relative to `start`.
ClipRecord midiClip(std::int64_t start, std::int64_t length) {
    ClipRecord clip;
    clip.kind = "midi";
    clip.timelineStartSample = start;
    clip.lengthSamples = length;
    return clip;
}

// Note times are relative to the clip's start. The velocity defaults to 100.
NoteRecord note(std::int64_t start, std::int64_t length, int pitch, int velocity = 100) {
    NoteRecord n;
    n.startSample = start;
    n.lengthSamples = length;
    n.pitch = pitch;
    n.velocity = velocity;
    return n;
}

// Assets at the core's default session rate: one at another rate is not handed out.
std::shared_ptr<const AudioAsset> assetOf(std::int64_t frames) {
    // The asset is two channels of a constant 0.25 at the default session rate, so the core will
    // hand it out for a clip.
    auto asset = std::make_shared<AudioAsset>();
    asset->sampleRate = Session{}.sampleRate;
    asset->channels.assign(2, std::vector<float>(static_cast<std::size_t>(frames), 0.25f));
    return asset;
}

class SnapshotBuildTest : public ::testing::Test {
protected:
    // "lat:N": an effect of N samples latency; "inst:N": an instrument of N
    // samples (made bypassed, to show that an instrument's latency counts
    // regardless); "none": no processor now. Every processor made is kept by id.
    EngineCoreTestAccess::Factory factory = [this](const InsertRecord& record) -> std::shared_ptr<IDsp> {
        std::shared_ptr<TestDsp> dsp;
        // The `rfind(prefix, 0) == 0` calls test for a prefix, and the number after it is the
        // latency. Any other type, such as "none", makes no processor, so the insert is left out
        // of the graph.
        if (record.type.rfind("lat:", 0) == 0)
            dsp = std::make_shared<TestDsp>(std::stoi(record.type.substr(4)));
        else if (record.type.rfind("inst:", 0) == 0)
            dsp = std::make_shared<TestDsp>(std::stoi(record.type.substr(5)), true);
        if (!dsp)
            return nullptr;
        // Instruments are always stored bypassed; effects take the record's flag.
        dsp->bypassed.store(dsp->instrument || record.bypassed);
        // Processors are kept by record id. An instrument's record id has the form
        // "<track>:instrument", as the monitoring test looks it up.
        made[record.id] = dsp;
        return dsp;
    };

    // A live graph is built for playback and shares state with other live builds; a fresh graph
    // has state of its own. The tests below pin down each difference.
    std::shared_ptr<GraphSnapshot> live() { return access.buildWith(factory, false); }
    std::shared_ptr<GraphSnapshot> fresh() { return access.buildWith(factory, true); }

    static const RenderTrack& trackOf(const GraphSnapshot& g, const std::string& id) {
        // The lookup reports a missing id as a test failure naming that id.
        const auto it = std::find_if(g.tracks.begin(), g.tracks.end(), [&](const RenderTrack& t) { return t.id == id; });
        EXPECT_NE(it, g.tracks.end()) << id;
        return *it;
    }
    // This returns the bus's index in processing order, or -1 when the graph has no such bus.
    static int busPos(const GraphSnapshot& g, const std::string& id) {
        for (std::size_t i = 0; i < g.buses.size(); ++i)
            if (g.buses[i].id == id)
                return static_cast<int>(i);
        return -1;
    }
    static std::vector<std::string> busIds(const GraphSnapshot& g) {
        std::vector<std::string> ids;
        for (const RenderBus& b : g.buses)
            ids.push_back(b.id);
        return ids;
    }

    EngineCore core{nullptr};
    EngineCoreTestAccess access{core};
    std::map<std::string, std::shared_ptr<TestDsp>> made;
};

TEST_F(SnapshotBuildTest, EmptySessionGivesAnEmptyGraph) {
    access.masterGain() = 0.5f;
    // Both kinds of build must give the same empty result. The only exception is the shared
    // scratch, which only live graphs have.
    for (bool isFresh : {false, true}) {
        const auto g = isFresh ? fresh() : live();
        EXPECT_TRUE(g->tracks.empty());
        EXPECT_TRUE(g->buses.empty());
        EXPECT_TRUE(g->masterChain.empty());
        EXPECT_TRUE(g->insertAutomation.empty());
        EXPECT_TRUE(g->keySlots.empty());
        EXPECT_FALSE(g->keyScratch);
        // The master gain is copied into the graph even when there is nothing else to mix.
        EXPECT_EQ(g->masterGain, 0.5f);
        ASSERT_TRUE(g->masterRamp);
        EXPECT_EQ(static_cast<bool>(g->scratch), !isFresh) << "the shared scratch belongs to live graphs";
    }
}

TEST_F(SnapshotBuildTest, BusesComeBeforeTheBusesTheyFeedAndCyclesLast) {
    struct Case {
        const char* what;
        std::vector<BusRecord> buses;
        std::vector<std::string> order;
    };
    // In the "smallest ready index" case, F is fed by D, so D and E start ready. D (index 0) goes
    // first. F becomes ready, but E's smaller index 1 still goes before F's 2.
    const std::vector<Case> cases = {
        {"a chain whose head is listed last", {bus("B", "C"), bus("C"), bus("A", "B")}, {"A", "B", "C"}},
        {"a send is an edge like an output", {bus("Y"), bus("X", "", {"Y"})}, {"X", "Y"}},
        {"unrelated buses keep session order", {bus("P"), bus("Q"), bus("R")}, {"P", "Q", "R"}},
        {"the smallest ready index goes first", {bus("D", "F"), bus("E"), bus("F")}, {"D", "E", "F"}},
        {"two edges to one bus are both counted", {bus("B"), bus("A", "B", {"B"})}, {"A", "B"}},
        {"references to itself or to no bus add nothing",
         {bus("S", "S", {"nowhere", "S"}), bus("T", "", {"S"})},
         {"T", "S"}},
        {"a cycle and what it feeds come last, in session order",
         {bus("A", "E", {"B"}), bus("B", "A"), bus("C"), bus("E"), bus("F", "C")},
         {"F", "C", "A", "B", "E"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        access.buses() = c.buses;
        const auto g = live();
        EXPECT_EQ(busIds(*g), c.order);
        // Every reference resolves to the position of the bus it names.
        for (const BusRecord& record : c.buses) {
            const RenderBus& b = g->buses[static_cast<std::size_t>(busPos(*g, record.id))];
            if (b.outBus >= 0)
                EXPECT_EQ(g->buses[static_cast<std::size_t>(b.outBus)].id, record.output);
            std::vector<std::string> sendTargets;
            for (const RenderSend& send : b.sends)
                sendTargets.push_back(g->buses[static_cast<std::size_t>(send.bus)].id);
            std::vector<std::string> known;
            for (const SendRecord& send : record.sends)
                if (busPos(*g, send.busId) >= 0)
                    known.push_back(send.busId);
            EXPECT_EQ(sendTargets, known);
        }
    }

    // Outside cycles a bus feeds only buses after it.
    access.buses() = {bus("M", "", {"N"}), bus("N", "O"), bus("L", "M", {"O"}), bus("O")};
    const auto g = live();
    for (std::size_t i = 0; i < g->buses.size(); ++i) {
        if (g->buses[i].outBus >= 0)
            EXPECT_GT(g->buses[i].outBus, static_cast<int>(i));
        for (const RenderSend& send : g->buses[i].sends)
            EXPECT_GT(send.bus, static_cast<int>(i));
    }
}

TEST_F(SnapshotBuildTest, OutputsResolveToABusAHardwarePairOrTheMaster) {
    struct Case {
        const char* output;
        const char* bus; // expected bus id, or null
        int hwPair;
    };
    // Only "hw:" followed by plain decimal digits naming an even channel below 16 is a hardware
    // pair, at channel/2; a leading zero is allowed. Odd, too large, empty, non-numeric,
    // upper-case, signed or spaced forms, and names of missing buses, fall back to the master (-1,
    // -1).
    const Case cases[] = {
        {"", nullptr, -1},       {"busX", "busX", -1},  {"deleted", nullptr, -1}, {"hw:0", nullptr, 0},
        {"hw:4", nullptr, 2},    {"hw:14", nullptr, 7}, {"hw:04", nullptr, 2},    {"hw:3", nullptr, -1},
        {"hw:16", nullptr, -1},  {"hw:", nullptr, -1},  {"hw:2x", nullptr, -1},   {"HW:2", nullptr, -1},
        {"hw:-2", nullptr, -1},  {"hw: 2", nullptr, -1},
    };
    access.buses() = {bus("busX")};
    for (const Case& c : cases) {
        // Prefixing ids with "t" and "b" gives every output one track and one bus, so tracks and
        // buses are checked for the same rule.
        access.tracks().push_back(track(std::string("t") + c.output, c.output));
        access.buses().push_back(bus(std::string("b") + c.output, c.output));
    }
    const auto g = live();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("output \"") + c.output + "\"");
        const RenderTrack& t = trackOf(*g, std::string("t") + c.output);
        const RenderBus& b = g->buses[static_cast<std::size_t>(busPos(*g, std::string("b") + c.output))];
        const int expectedBus = c.bus == nullptr ? -1 : busPos(*g, c.bus);
        for (auto [outBus, hwPair] : {std::pair{t.outBus, t.hwPair}, std::pair{b.outBus, b.hwPair}}) {
            EXPECT_EQ(outBus, expectedBus);
            EXPECT_EQ(hwPair, c.hwPair);
            // An output resolves to a bus or to a hardware pair, never both.
            EXPECT_FALSE(outBus >= 0 && hwPair >= 0);
        }
    }
}

TEST_F(SnapshotBuildTest, SendsToBusesOfTheGraphKeepTheirOrderGainAndTap) {
    TrackRecord t = track("t");
    // The send to "gone" names no bus, so it must be dropped. The other two keep their record
    // order, gain and pre-fader flag.
    t.sends = {SendRecord{"fx2", 0.25f, true}, SendRecord{"gone", 0.5f, false}, SendRecord{"fx1", 0.75f, false}};
    access.tracks() = {t};
    access.buses() = {bus("fx1"), bus("fx2")};
    const auto g = live();
    const RenderTrack& rt = g->tracks[0];
    ASSERT_EQ(rt.sends.size(), 2u);
    EXPECT_EQ(rt.sends[0].bus, busPos(*g, "fx2"));
    EXPECT_EQ(rt.sends[0].gain, 0.25f);
    EXPECT_TRUE(rt.sends[0].preFader);
    EXPECT_EQ(rt.sends[1].bus, busPos(*g, "fx1"));
    EXPECT_EQ(rt.sends[1].gain, 0.75f);
    EXPECT_FALSE(rt.sends[1].preFader);
}

TEST_F(SnapshotBuildTest, ReadAheadSumsTheLatencyOnTheWayToTheOutput) {
    // Master: 7 (the bypassed 50 does not count).
    access.masterInserts() = {insert("m1", "lat:7"), insert("m2", "lat:50", true)};
    access.buses() = {
        bus("X", "", {}, {insert("x1", "lat:100")}),
        bus("Y", "X", {}, {insert("y1", "lat:5")}),
        bus("H", "hw:2", {}, {insert("h1", "lat:30")}),
        bus("Z", "H", {}, {insert("z1", "lat:40", true), insert("z2", "lat:2")}),
        bus("C1", "C2", {}, {insert("c1", "lat:20")}),
        bus("C2", "C1", {}, {insert("c2", "lat:4")}),
    };
    // This track's output goes to hardware, and its only bus is reached through a send, so its
    // read-ahead must stay 0.
    TrackRecord viaSend = track("sendOnly", "hw:0");
    viaSend.sends = {SendRecord{"X", 1.0f, false}};
    TrackRecord withInstrument = track("instr", "", {insert("i1", "lat:1")});
    withInstrument.instrument = "inst:9";
    access.tracks() = {
        track("direct", "", {insert("d1", "lat:11")}),
        track("toY", "Y", {insert("y0", "lat:11", true), insert("y2", "lat:13")}),
        track("toZ", "Z"),
        track("toHw", "hw:4", {insert("hw1", "lat:3")}),
        withInstrument,
        viaSend,
        track("noProcessor", "X", {insert("n1", "none")}),
        track("toCycle", "C1"),
    };
    const struct {
        const char* id;
        std::int64_t readAhead;
    } expected[] = {
        {"direct", 11 + 7},
        {"toY", 13 + 5 + 100 + 7},
        {"toZ", 2 + 30},              // ends at a hardware pair: no master
        {"toHw", 3},
        {"instr", 1 + 9 + 7},         // the instrument counts although bypassed
        {"sendOnly", 0},              // sends add nothing
        {"noProcessor", 100 + 7},
        {"toCycle", 20 + 4 + 7},      // C2 feeds C1, which comes earlier: it takes nothing back
    };
    // Live and fresh builds must agree on read-ahead, since neither of them has monitoring turned
    // on.
    for (bool isFresh : {false, true}) {
        const auto g = isFresh ? fresh() : live();
        for (const auto& e : expected)
            EXPECT_EQ(trackOf(*g, e.id).readAheadSamples, e.readAhead) << e.id << (isFresh ? " fresh" : " live");
        // The "none" insert made no processor, so the track has no inserts, yet it still gets the
        // latency of X and the master.
        EXPECT_TRUE(trackOf(*g, "noProcessor").inserts.empty());
        EXPECT_EQ(trackOf(*g, "toY").inserts.size(), 2u) << "bypassed processors stay in the graph";
        EXPECT_EQ(g->masterChain.size(), 2u);
    }
}

TEST_F(SnapshotBuildTest, FrozenTrackPlaysItsFileAloneWithoutReadAhead) {
    access.masterInserts() = {insert("m1", "lat:7")};
    access.buses() = {bus("X", "", {}, {insert("x1", "lat:100")})};
    const auto render = assetOf(1234);
    // The engine enters a render it has just written: a file is there.
    char folder[] = "/tmp/qnl-frozen-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    struct RemoveFolder {
        std::string path;
        ~RemoveFolder() { std::filesystem::remove_all(path); }
    } removeFolder{folder};
    const std::string frozenPath = std::string(folder) + "/frozen.wav";
    // The file only needs to exist on disk. The audio the graph plays comes from the asset entered
    // into the cache under the same path.
    std::ofstream(frozenPath) << "render";
    access.assets().enter(frozenPath, render);

    TrackRecord cached = track("cached", "X", {insert("c1", "lat:11")});
    cached.frozen = true;
    cached.frozenPath = frozenPath;
    cached.instrument = "inst:3";
    cached.armed = true;
    cached.clips = {midiClip(500, 100)};
    cached.clips[0].notes = {note(0, 10, 60)};
    cached.sends = {SendRecord{"X", 0.5f, false}};
    // "uncached" points at a file that was never written or entered. It is still treated as frozen
    // but gets no clip.
    TrackRecord uncached = cached;
    uncached.id = "uncached";
    uncached.frozenPath = std::string(folder) + "/elsewhere.wav";
    // "noPath" has an empty frozen path, so it is built as an ordinary track. It is also unarmed,
    // so monitoring does not touch it.
    TrackRecord noPath = cached;
    noPath.id = "noPath";
    noPath.frozenPath.clear();
    noPath.armed = false;
    access.tracks() = {cached, uncached, noPath};

    const auto g = live();
    const RenderTrack& c = trackOf(*g, "cached");
    ASSERT_EQ(c.clips.size(), 1u);
    // The render plays from the start of the timeline in full, at unity gain and with no fades.
    // Its own MIDI clip is replaced, not kept.
    EXPECT_EQ(c.clips[0].asset, render);
    EXPECT_EQ(c.clips[0].timelineStartSample, 0);
    EXPECT_EQ(c.clips[0].sourceOffsetSamples, 0);
    EXPECT_EQ(c.clips[0].lengthSamples, 1234);
    EXPECT_EQ(c.clips[0].gain, 1.0f);
    EXPECT_EQ(c.clips[0].fadeInSamples + c.clips[0].fadeOutSamples, 0);
    for (const RenderTrack* frozen : {&c, &trackOf(*g, "uncached")}) {
        // A frozen track drops its inserts, instrument, MIDI, read-ahead and input, but keeps its
        // routing and sends.
        EXPECT_TRUE(frozen->inserts.empty());
        EXPECT_FALSE(frozen->instrument);
        EXPECT_TRUE(frozen->midiEvents.empty());
        EXPECT_EQ(frozen->readAheadSamples, 0);
        EXPECT_FALSE(frozen->liveMidiInput);
        EXPECT_EQ(frozen->inputChannel, -1);
        EXPECT_EQ(frozen->outBus, busPos(*g, "X"));
        EXPECT_EQ(frozen->sends.size(), 1u);
    }
    EXPECT_TRUE(trackOf(*g, "uncached").clips.empty());

    // Frozen without a file: an ordinary track.
    const RenderTrack& n = trackOf(*g, "noPath");
    EXPECT_EQ(n.inserts.size(), 1u);
    EXPECT_TRUE(n.instrument);
    // The one note gives one note-on and one note-off.
    EXPECT_EQ(n.midiEvents.size(), 2u);
    // The sum is 11 from the insert, 3 from the instrument, 100 from bus X and 7 from the master.
    EXPECT_EQ(n.readAheadSamples, 11 + 3 + 100 + 7);
}

TEST_F(SnapshotBuildTest, LowLatencyMonitoringDropsLatentProcessorsOfArmedTracksInLiveGraphs) {
    access.masterInserts() = {insert("m1", "lat:7")};
    TrackRecord armed = track("armed", "", {insert("a0", "lat:0"), insert("a1", "lat:11"), insert("a2", "lat:1")});
    armed.armed = true;
    armed.inputChannel = 3;
    armed.instrument = "inst:5";
    TrackRecord armedAudio = track("armedAudio", "", {insert("b1", "lat:11")});
    armedAudio.armed = true;
    armedAudio.inputChannel = 6;
    access.tracks() = {armed, armedAudio, track("unarmed", "", {insert("u1", "lat:11")})};
    // Lane fields are id, owner, parameter, enabled and points. The lane on a1 targets a processor
    // that monitoring drops, while the lane on a0 targets one it keeps.
    access.automationLanes() = {LaneRecord{"l1", "armed", "insert:a1:mix", true, {{0, 0.5f}}},
                                LaneRecord{"l2", "armed", "insert:a0:mix", true, {{0, 0.5f}}}};

    // With low-latency monitoring in a live graph, the armed track keeps only its zero-latency a0
    // and reads ahead by nothing. This holds although its instrument and the master add latency.
    access.lowLatencyMonitor() = true;
    {
        const auto g = live();
        const RenderTrack& a = trackOf(*g, "armed");
        ASSERT_EQ(a.inserts.size(), 1u);
        EXPECT_EQ(a.inserts[0], made["a0"]);
        EXPECT_EQ(a.insertKeySources.size(), 1u);
        EXPECT_EQ(a.instrument, made["armed:instrument"]) << "an instrument is never dropped";
        EXPECT_EQ(a.readAheadSamples, 0);
        EXPECT_TRUE(a.liveMidiInput);
        // `inputChannel` 3 is set, but an armed track with an instrument takes live MIDI instead
        // of audio input.
        EXPECT_EQ(a.inputChannel, -1) << "an instrument track monitors no audio input";
        EXPECT_EQ(trackOf(*g, "armedAudio").inputChannel, 6);
        EXPECT_EQ(trackOf(*g, "armedAudio").readAheadSamples, 0);
        EXPECT_EQ(trackOf(*g, "unarmed").readAheadSamples, 11 + 7);
        EXPECT_EQ(trackOf(*g, "unarmed").inputChannel, -1);
        // The lane of the dropped processor binds nothing.
        ASSERT_EQ(g->insertAutomation.size(), 1u);
        EXPECT_EQ(g->insertAutomation[0].processor, made["a0"]);
    }
    {
        // Fresh graphs ignore low-latency monitoring. The armed track keeps all three inserts and
        // reads ahead by 0 + 11 + 1 + 5 + 7 = 24.
        const auto g = fresh();
        const RenderTrack& a = trackOf(*g, "armed");
        EXPECT_EQ(a.inserts.size(), 3u);
        EXPECT_EQ(a.readAheadSamples, 0 + 11 + 1 + 5 + 7);
        EXPECT_TRUE(a.liveMidiInput);
        EXPECT_EQ(trackOf(*g, "armedAudio").inputChannel, -1) << "offline graphs monitor no input";
        EXPECT_EQ(g->insertAutomation.size(), 2u);
    }
    access.lowLatencyMonitor() = false;
    // With the flag off, the live graph also keeps the full chain.
    EXPECT_EQ(trackOf(*live(), "armed").readAheadSamples, 0 + 11 + 1 + 5 + 7);
}

TEST_F(SnapshotBuildTest, MidiEventsAreSortedWithNoteOffsFirstAndEndAtTheClip) {
    TrackRecord t = track("keys");
    t.instrument = "inst:0";
    ClipRecord a = midiClip(1000, 500);
    // Notes are relative to the clip start of 1000. The first note runs 1000 to 1100, the last
    // 1400 to 1700, which is cut to 1500, and the middle one 1100 to 1150. The CC lands at 1100.
    a.notes = {note(0, 100, 60, 90), note(400, 300, 62, 80), note(100, 50, 64, 70)};
    CcRecord cc;
    cc.timeSamples = 100;
    cc.controller = 7;
    cc.value = 127;
    a.ccs = {cc};
    ClipRecord b = midiClip(0, 1100);
    // Only the low 8 bits are kept: 300 becomes 44 and 356 becomes 100. The note-off at 1200 is
    // cut to the clip's end at 1100. The audio clip adds no events.
    b.notes = {note(1000, 200, 300, 356)}; // numbers keep their low 8 bits
    ClipRecord audio;
    audio.timelineStartSample = 0;
    audio.lengthSamples = 5000;
    t.clips = {b, audio, a};
    access.tracks() = {t};

    using Event = RenderTrack::TimedMidiEvent;
    using Key = std::tuple<std::int64_t, bool, int, int, bool>;
    const std::vector<Key> expected = {
        {1000, true, 60, 90, false},   {1100, false, 60, 0, false},  {1100, true, 64, 70, false},
        {1100, true, 7, 127, true},    {1150, false, 64, 0, false},  {1400, true, 62, 80, false},
        {1500, false, 62, 0, false},   // 1000 + 400 + 300 is past the clip's end at 1500
        {1000, true, 300 & 0xFF, 356 & 0xFF, false}, {1100, false, 300 & 0xFF, 0, false}, // ends with its clip at 1100
    };
    const auto g = live();
    const std::vector<Event>& events = g->tracks[0].midiEvents;
    std::vector<Key> got;
    for (const Event& e : events)
        got.emplace_back(e.sample, e.on, e.number, e.value, e.isCc);
    // Both lists are sorted before comparing, so the multiset of events is checked apart from
    // their order. The loop after it checks the order itself.
    std::vector<Key> sortedGot = got;
    std::vector<Key> sortedExpected = expected;
    std::sort(sortedGot.begin(), sortedGot.end());
    std::sort(sortedExpected.begin(), sortedExpected.end());
    EXPECT_EQ(sortedGot, sortedExpected);
    for (std::size_t i = 1; i < events.size(); ++i) {
        EXPECT_FALSE(Event::before(events[i], events[i - 1])) << "event " << i << " is out of order";
        if (events[i].sample == events[i - 1].sample)
            EXPECT_FALSE(events[i].on == false && events[i - 1].on) << "a note-off after a note-on at " << events[i].sample;
    }
}

TEST_F(SnapshotBuildTest, MidiRecordingReplacesOverlappingClipsOfArmedInstrumentTracks) {
    const auto makeTrack = [](const std::string& id, bool armed) {
        TrackRecord t = track(id);
        t.instrument = "inst:0";
        t.armed = armed;
        ClipRecord overlapping = midiClip(900, 200); // 900..1100 meets the punch range 1000..2000
        overlapping.notes = {note(0, 10, 60)};
        ClipRecord before = midiClip(0, 1000);       // ends where the range begins
        before.notes = {note(0, 10, 61)};
        ClipRecord after = midiClip(2000, 100);      // starts where it ends
        after.notes = {note(0, 10, 62)};
        t.clips = {before, overlapping, after};
        return t;
    };
    access.tracks() = {makeTrack("armed", true), makeTrack("unarmed", false)};
    // This opens a punch range of 1000..2000. A clip that merely touches either end is outside it.
    access.startMidiCaptureRange(1000, 2000);
    const auto pitches = [](const RenderTrack& t) {
        std::vector<int> ons;
        for (const auto& e : t.midiEvents)
            if (e.on)
                ons.push_back(e.number);
        return ons;
    };

    access.midiMode() = "new";
    auto g = live();
    // In "new" mode, the armed track's live graph loses the notes of the overlapping clip starting
    // at 900. The unarmed track and the fresh build keep all three, in time order 0, 900, 2000.
    EXPECT_EQ(pitches(trackOf(*g, "armed")), (std::vector<int>{61, 62}));
    EXPECT_EQ(pitches(trackOf(*g, "unarmed")), (std::vector<int>{61, 60, 62}));
    EXPECT_EQ(trackOf(*g, "armed").clips.size(), 3u) << "MIDI clips stay as (silent) clips";
    EXPECT_EQ(pitches(trackOf(*fresh(), "armed")), (std::vector<int>{61, 60, 62}));

    access.midiMode() = "overdub";
    g = live();
    // Overdub keeps the existing notes under the punch range.
    EXPECT_EQ(pitches(trackOf(*g, "armed")), (std::vector<int>{61, 60, 62}));
}

TEST_F(SnapshotBuildTest, AutomationLanesBindToFadersAndProcessorParameters) {
    access.masterInserts() = {insert("mi", "lat:0")};
    access.buses() = {bus("B", "", {}, {insert("bi", "lat:0")})};
    TrackRecord t = track("T", "", {insert("ti", "lat:0", true), insert("gone", "none")});
    t.instrument = "inst:0";
    access.tracks() = {t, track("U")};
    // Every lane has the id "lane", so lanes are told apart by owner and parameter only.
    const auto lane = [](std::string owner, std::string param, std::vector<AutomationPoint> points, bool enabled = true) {
        return LaneRecord{"lane", std::move(owner), std::move(param), enabled, std::move(points)};
    };
    access.automationLanes() = {
        lane("T", "gain", {{0, 0.1f}}),
        lane("T", "gain", {{100, 1.0f}, {0, 0.5f}}),   // the later lane wins; points get sorted
        lane("T", "pan", {{0, -1.0f}}, false),         // disabled
        lane("T", "panL", {}),                          // no points
        lane("B", "panR", {{0, 0.3f}}),
        lane("B", "pan", {{0, 0.2f}}),
        lane("U", "gain", {{0, 0.7f}}),                 // its owner's mode is "off"
        lane("T", "insert:ti:mix", {{0, 0.4f}}),        // bypassed processors still bind
        lane("B", "insert:bi:drive", {{0, 0.6f}}),
        lane("T", "insert:mi:ceiling", {{0, 0.8f}}),
        lane("T", "insert:gone:mix", {{0, 0.4f}}),      // not in the graph
        lane("T", "insert:T:instrument:cutoff", {{0, 0.4f}}), // instruments are never bound
        lane("T", "insert:ti", {{0, 0.4f}}),            // no parameter name
        lane("T", "volume", {{0, 0.4f}}),
    };
    // Mode 2 on U leaves its gain lane unbound, and mode 1 on T lets T's lanes bind.
    access.automationModes() = {{"U", 2}, {"T", 1}};

    const auto g = live();
    const RenderTrack& rt = trackOf(*g, "T");
    ASSERT_TRUE(rt.gainCurve);
    // The second gain lane replaces the first, and its points are sorted by time to (0, 0.5) and
    // (100, 1.0).
    ASSERT_EQ(rt.gainCurve->points.size(), 2u);
    EXPECT_EQ(rt.gainCurve->points[0].time, 0);
    EXPECT_EQ(rt.gainCurve->points[0].value, 0.5f);
    EXPECT_EQ(rt.gainCurve->points[1].value, 1.0f);
    // The pan lane is disabled, panL has no points and T has no panR lane, so none of the three
    // gets a curve.
    EXPECT_FALSE(rt.panCurve);
    EXPECT_FALSE(rt.panLCurve);
    EXPECT_FALSE(rt.panRCurve);
    EXPECT_FALSE(trackOf(*g, "U").gainCurve);
    const RenderBus& rb = g->buses[0];
    ASSERT_TRUE(rb.panRCurve);
    ASSERT_TRUE(rb.panCurve);
    EXPECT_EQ(rb.panRCurve->points[0].value, 0.3f);
    EXPECT_EQ(rb.panCurve->points[0].value, 0.2f);
    EXPECT_FALSE(rb.gainCurve);

    // Only three processor lanes bind. Lane "insert:mi:ceiling" is owned by T but still binds the
    // master's insert mi, so the insert id decides the target, not the lane's owner.
    ASSERT_EQ(g->insertAutomation.size(), 3u);
    const std::vector<std::tuple<std::shared_ptr<IDsp>, std::string, float>> bound = {
        {made["ti"], "mix", 0.4f}, {made["bi"], "drive", 0.6f}, {made["mi"], "ceiling", 0.8f}};
    for (std::size_t i = 0; i < bound.size(); ++i) {
        EXPECT_EQ(g->insertAutomation[i].processor, std::get<0>(bound[i]));
        EXPECT_EQ(g->insertAutomation[i].param, std::get<1>(bound[i]));
        EXPECT_EQ(g->insertAutomation[i].curve->points[0].value, std::get<2>(bound[i]));
    }
}

TEST_F(SnapshotBuildTest, KeySourcesGetScratchSlotsInTheOrderTheyAreMet) {
    access.tracks() = {
        track("A", "", {insert("a1", "lat:0", false, "C"), insert("a2", "lat:0", false, "C")}),
        track("B", "", {insert("b1", "lat:0", false, "A"), insert("b2", "lat:0", false, "nobody")}),
        track("C"),
        track("D"),
    };
    access.buses() = {bus("X", "", {}, {insert("x1", "lat:0", false, "B")})};

    const auto g = live();
    // `insertKeySources` holds the source's track index: C is 2, A is 0 and B is 1. A source that
    // names no track gives -1.
    EXPECT_EQ(g->tracks[0].insertKeySources, (std::vector<std::int32_t>{2, 2}));
    EXPECT_EQ(g->tracks[1].insertKeySources, (std::vector<std::int32_t>{0, -1}));
    EXPECT_EQ(g->buses[0].insertKeySources, (std::vector<std::int32_t>{1}));
    // Slots are handed out in the order sources are met: C from a1 gets 0, A from b1 gets 1 and B
    // from x1 gets 2. D is never a source, so it has -1.
    EXPECT_EQ(g->keySlots, (std::vector<std::int32_t>{1, 2, 0, -1}));
    ASSERT_TRUE(g->keyScratch);
    // Three slots are needed, and a live graph rounds that up to 8.
    EXPECT_EQ(g->keyScratch->slotCount, 8u) << "live graphs keep room for a multiple of 8";
    EXPECT_EQ(live()->keyScratch, g->keyScratch) << "and share it while it is large enough";

    const auto f = fresh();
    ASSERT_TRUE(f->keyScratch);
    // A fresh graph gets exactly the three slots it needs and a scratch of its own.
    EXPECT_EQ(f->keyScratch->slotCount, 3u);
    EXPECT_NE(f->keyScratch, g->keyScratch);

    for (TrackRecord& t : access.tracks())
        for (InsertRecord& i : t.inserts)
            i.keySource.clear();
    // With no source left that names a track, every track has -1 and no key scratch is made.
    access.buses()[0].inserts[0].keySource = "nobody";
    const auto none = live();
    EXPECT_EQ(none->keySlots, (std::vector<std::int32_t>(4, -1)));
    EXPECT_FALSE(none->keyScratch);
}

TEST_F(SnapshotBuildTest, LiveAndFreshGraphsDifferInSharedStateSoloAndSuspension) {
    access.tracks() = {track("T")};
    access.buses() = {bus("B")};
    access.sampleRate() = 48000.0;

    const struct {
        const char* mode;
        int live;
    } solo[] = {{"sip", 0}, {"afl", 1}, {"pfl", 2}, {"other", 2}};
    for (const auto& s : solo) {
        access.soloMode() = s.mode;
        EXPECT_EQ(live()->soloMode, s.live) << s.mode;
        EXPECT_EQ(fresh()->soloMode, 0) << s.mode;
    }

    // Two live builds must share the same ramp, suspend and scratch objects, so playback state
    // carries across publications.
    const auto a = live();
    const auto b = live();
    EXPECT_EQ(a->masterRamp, b->masterRamp);
    EXPECT_EQ(a->tracks[0].ramp, b->tracks[0].ramp);
    EXPECT_EQ(a->buses[0].ramp, b->buses[0].ramp);
    EXPECT_EQ(a->masterSuspend, b->masterSuspend);
    EXPECT_EQ(a->tracks[0].suspend, b->tracks[0].suspend);
    EXPECT_EQ(a->buses[0].suspend, b->buses[0].suspend);
    EXPECT_EQ(a->scratch, b->scratch);
    ASSERT_TRUE(a->masterSuspend && a->tracks[0].suspend && a->buses[0].suspend);
    ASSERT_TRUE(a->scratch);
    EXPECT_GE(a->scratch->slotCount, 2u) << "a slot per track and bus";
    // The check applies only when the environment leaves the suspend time at its default.
    if (std::getenv("QUENLAR_CHAIN_SUSPEND_MS") == nullptr)
        EXPECT_EQ(a->chainSuspendSamples, 48000) << "one second at 48 kHz";

    // A fresh graph gets new ramps that are not yet valid, and it has no suspend state, no scratch
    // and no chain suspend.
    const auto f = fresh();
    EXPECT_NE(f->masterRamp, a->masterRamp);
    EXPECT_NE(f->tracks[0].ramp, a->tracks[0].ramp);
    EXPECT_NE(f->buses[0].ramp, a->buses[0].ramp);
    EXPECT_FALSE(f->tracks[0].ramp->valid.load());
    EXPECT_FALSE(f->masterSuspend);
    EXPECT_FALSE(f->tracks[0].suspend);
    EXPECT_FALSE(f->buses[0].suspend);
    EXPECT_FALSE(f->scratch);
    EXPECT_EQ(f->chainSuspendSamples, 0);
}

TEST_F(SnapshotBuildTest, ATracksMidiCarryLivesWithItsInstrumentAndNoLongerThanItsGraphs) {
    // Live instances as publication keeps them: one per record id, made again
    // when the record's type changes.
    std::map<std::string, std::pair<std::string, std::shared_ptr<IDsp>>> kept;
    // This factory reuses one processor per record id and makes a new one only when the type
    // changes, as publication keeps instances.
    const EngineCoreTestAccess::Factory keeping = [&](const InsertRecord& record) -> std::shared_ptr<IDsp> {
        auto& [type, dsp] = kept[record.id];
        if (!dsp || type != record.type)
            dsp = std::make_shared<TestDsp>(0, true);
        type = record.type;
        return dsp;
    };
    // Graphs stay alive to the end, so no carry's address is reused meanwhile.
    std::vector<std::shared_ptr<GraphSnapshot>> graphs;
    const auto carryOf = [&](const std::string& id) {
        graphs.push_back(access.buildWith(keeping, false));
        return trackOf(*graphs.back(), id).midiCarry.get();
    };
    TrackRecord a = track("A");
    a.instrument = "inst:0";
    TrackRecord b = track("B");
    b.instrument = "inst:0";
    access.tracks() = {a, b, track("audio")};

    MidiCarry* const a1 = carryOf("A");
    // B's carry is read from the same graph as A's, so both come from one build.
    MidiCarry* const b1 = trackOf(*graphs.back(), "B").midiCarry.get();
    ASSERT_TRUE(a1 != nullptr && b1 != nullptr);
    EXPECT_NE(a1, b1);
    EXPECT_FALSE(trackOf(*graphs.back(), "audio").midiCarry);
    const std::weak_ptr<MidiCarry> firstOfB = trackOf(*graphs.back(), "B").midiCarry;
    // The same instrument keeps its carry, whatever else changes.
    access.tracks()[0].gain = 0.5f;
    EXPECT_EQ(carryOf("A"), a1);

    // Another instrument on B: a carry of its own.
    access.tracks()[1].instrument = "inst:1";
    MidiCarry* const b2 = carryOf("B");
    EXPECT_NE(b2, b1);
    EXPECT_EQ(trackOf(*graphs.back(), "A").midiCarry.get(), a1);

    // A frozen: no carry while frozen, and a new one when unfrozen, although
    // its instrument is the same.
    const IDsp* instrumentOfA = trackOf(*graphs.back(), "A").instrument.get();
    access.tracks()[0].frozen = true;
    // This path names no file, but the track is still treated as frozen: it gets no instrument and
    // so no carry.
    access.tracks()[0].frozenPath = "/nonexistent/frozen.wav";
    EXPECT_EQ(carryOf("A"), nullptr);
    access.tracks()[0].frozen = false;
    // After unfreezing, the factory hands back the same instrument, yet A gets a new carry.
    EXPECT_NE(carryOf("A"), a1);
    EXPECT_EQ(trackOf(*graphs.back(), "A").instrument.get(), instrumentOfA);

    // Without an instrument, then with one again: a new carry.
    access.tracks()[1].instrument.clear();
    EXPECT_EQ(carryOf("B"), nullptr);
    access.tracks()[1].instrument = "inst:1";
    EXPECT_NE(carryOf("B"), b2);

    // The state keeps the last build's carries only: a track gone leaves
    // none behind, and a carry lives no longer than the graphs holding it.
    access.tracks().erase(access.tracks().begin() + 1);
    carryOf("A");
    EXPECT_EQ(access.midiCarries().size(), 1u);
    EXPECT_TRUE(access.midiCarries().contains("A"));
    EXPECT_FALSE(firstOfB.expired());
    graphs.clear();
    EXPECT_TRUE(firstOfB.expired());
}

TEST_F(SnapshotBuildTest, ScratchGrowsWithTheGraphAndOldGraphsKeepTheirs) {
    const auto small = live();
    ASSERT_TRUE(small->scratch);
    // The empty graph's scratch size is the baseline. Adding one more track than that forces a
    // larger scratch.
    const std::size_t slots = small->scratch->slotCount;
    for (std::size_t i = 0; i < slots + 1; ++i)
        access.tracks().push_back(track("t" + std::to_string(i)));
    const auto big = live();
    ASSERT_TRUE(big->scratch);
    EXPECT_NE(big->scratch, small->scratch);
    EXPECT_GE(big->scratch->slotCount, access.tracks().size());
    // The old graph keeps its own scratch at its original size.
    EXPECT_EQ(small->scratch->slotCount, slots);
}

TEST_F(SnapshotBuildTest, ClipsCarryTheirFieldsAndFadeShapesAsNumbers) {
    const auto asset = assetOf(10000);
    TrackRecord t = track("T");
    const struct {
        const char* in;
        const char* out;
        int inCurve;
        int outCurve;
    } shapes[] = {{"linear", "equalPower", 0, 1}, {"sCurve", "unknown", 2, 0}};
    for (int i = 0; i < 2; ++i) {
        ClipRecord clip;
        clip.timelineStartSample = 1000 * i;
        clip.sourceOffsetSamples = 10 + i;
        clip.lengthSamples = 500 + i;
        clip.fadeInSamples = 20 + i;
        clip.fadeOutSamples = 30 + i;
        clip.fadeInShape = shapes[i].in;
        clip.fadeOutShape = shapes[i].out;
        clip.muted = i == 1;
        clip.gain = 0.5f + static_cast<float>(i);
        // A clip with no asset stays in the graph with a null asset instead of being dropped.
        clip.asset = i == 0 ? asset : nullptr; // the second one's file is missing
        t.clips.push_back(clip);
    }
    access.tracks() = {t};
    const auto g = live();
    ASSERT_EQ(g->tracks[0].clips.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        const RenderClip& c = g->tracks[0].clips[static_cast<std::size_t>(i)];
        EXPECT_EQ(c.timelineStartSample, 1000 * i);
        EXPECT_EQ(c.sourceOffsetSamples, 10 + i);
        EXPECT_EQ(c.lengthSamples, 500 + i);
        EXPECT_EQ(c.fadeInSamples, 20 + i);
        EXPECT_EQ(c.fadeOutSamples, 30 + i);
        EXPECT_EQ(c.fadeInCurve, shapes[i].inCurve);
        EXPECT_EQ(c.fadeOutCurve, shapes[i].outCurve);
        EXPECT_EQ(c.muted, i == 1);
        EXPECT_EQ(c.gain, 0.5f + static_cast<float>(i));
    }
    EXPECT_EQ(g->tracks[0].clips[0].asset, asset);
    EXPECT_FALSE(g->tracks[0].clips[1].asset);
}

TEST_F(SnapshotBuildTest, FaderValuesAndFlagsAreCopiedFromTheRecords) {
    TrackRecord t = track("T");
    t.channels = 1;
    t.gain = 0.25f;
    t.pan = -0.5f;
    t.panL = -0.75f;
    t.panR = 0.5f;
    t.mute = true;
    t.solo = true;
    t.midiOut = true;
    BusRecord b = bus("B");
    b.channels = 1;
    b.gain = 2.0f;
    b.pan = 0.5f;
    b.panL = 0.0f;
    b.panR = 0.25f;
    b.mute = true;
    access.tracks() = {t};
    access.buses() = {b};
    const auto g = live();
    const RenderTrack& rt = g->tracks[0];
    // Each fader value and flag must pass through unchanged. Comparing tuples checks all of them
    // at once.
    EXPECT_EQ(std::tie(rt.channels, rt.gain, rt.pan, rt.panL, rt.panR, rt.mute, rt.solo, rt.midiOut),
              std::tie(t.channels, t.gain, t.pan, t.panL, t.panR, t.mute, t.solo, t.midiOut));
    const RenderBus& rb = g->buses[0];
    EXPECT_EQ(std::tie(rb.channels, rb.gain, rb.pan, rb.panL, rb.panR, rb.mute),
              std::tie(b.channels, b.gain, b.pan, b.panL, b.panR, b.mute));
}

} // namespace
} // namespace quenlar::engine
