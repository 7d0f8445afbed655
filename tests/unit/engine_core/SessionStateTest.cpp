// The session-state document: number text, the key set and JSON type of every
// object kind, take lanes, insert and route latencies, plugin status flags.

#include "tests/support/EngineCoreTestAccess.h"

#include "bridge/JsonText.h"
#include "engine/dsp/IDsp.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>

namespace quenlar::engine {
namespace {

// A processor that only reports a fixed latency.
class LatencyDsp : public IDsp {
public:
    // Holds the latency given at construction; nothing else about the processor is used by these
    // tests.
    explicit LatencyDsp(int latency) : latency_(latency) {}
    const char* type() const override { return "latency"; }
    void prepare(double, int) override {}
    void process(float* const*, int, int) override {}
    void reset() override {}
    // The only method whose value matters: the state builder reads it to fill latencySamples
    // fields and to sum route latency.
    int latencySamples() const override { return latency_; }
    // Refuses every parameter, since no test sets one.
    bool setParam(const std::string&, float) override { return false; }
    json params() const override { return json::object(); }

private:
    int latency_;
};

// Gathers an object's keys into an ordered set, so two key sets compare equal regardless of order.
// One missing or extra key makes the comparison fail.
std::set<std::string> keysOf(const json& object) {
    std::set<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it)
        keys.insert(it.key());
    return keys;
}

// Builds an InsertRecord of type "latency" with only its id and bypass flag set. The latency it
// reports comes from the live instance a test registers under the same id, and it reports 0 when
// none is registered.
InsertRecord insert(const std::string& id, bool bypassed = false) {
    InsertRecord r;
    r.id = id;
    r.type = "latency";
    r.bypassed = bypassed;
    return r;
}

// ---- numbers ---------------------------------------------------------------

struct FloatCase {
    // The value as held in the engine, in single precision.
    float stored;
    // The exact JSON text expected after the key.
    const char* text;
};

// masterGain is a float, but it is printed after widening to double. So 0.9f prints as
// 0.8999999761581421 rather than 0.9, while values exact in binary, such as 0.5f, print short.
// Whole values keep their ".0".
TEST(SessionStateNumbers, SinglePrecisionValuesPrintWidenedToDouble) {
    // Expected text: the shortest decimal that reads back as the double equal to the float.
    const FloatCase cases[] = {
        {0.9f, "0.8999999761581421"}, {1.0f, "1.0"},  {0.0f, "0.0"},
        {0.5f, "0.5"},                {-1.0f, "-1.0"}, {2.0f, "2.0"},
        {0.1f, "0.10000000149011612"}, {0.7f, "0.699999988079071"},
        {-0.3f, "-0.30000001192092896"}, {0.001f, "0.0010000000474974513"},
    };
    for (const FloatCase& c : cases) {
        // A fresh core for each case, so no earlier case's value or revision leaks into the dump.
        EngineCore core(nullptr);
        EngineCoreTestAccess access(core);
        access.masterGain() = c.stored;
        const std::string text = bridge::dumpCompact(access.state());
        // The trailing comma in the search text checks the whole number, not a prefix: "1.0" alone
        // would also match inside "1.05".
        EXPECT_NE(text.find(std::string("\"masterGain\":") + c.text + ","), std::string::npos)
            << "stored " << c.stored << " expected " << c.text << " in " << text;
    }
}

struct DoubleCase {
    double stored;
    const char* text;
};

// bpm is a double and prints as its shortest round-trip text. For example, 1/3 gives sixteen 3s,
// and whole values such as 120.0 keep ".0" so they still read back as floats.
TEST(SessionStateNumbers, DoublePrecisionValuesPrintShortestWithPointZeroOnWholes) {
    const DoubleCase cases[] = {
        {120.0, "120.0"}, {96.5, "96.5"}, {0.1, "0.1"}, {0.9, "0.9"},
        {1.0 / 3.0, "0.3333333333333333"}, {44100.0, "44100.0"},
    };
    for (const DoubleCase& c : cases) {
        EngineCore core(nullptr);
        EngineCoreTestAccess access(core);
        access.bpm() = c.stored;
        // Only the metadata object is dumped. bpm is followed by another key there, so the comma
        // in the search text bounds the number.
        const std::string text = bridge::dumpCompact(access.state().at("metadata"));
        EXPECT_NE(text.find(std::string("\"bpm\":") + c.text + ","), std::string::npos)
            << "expected " << c.text << " in " << text;
    }
}

// 64-bit sample fields go into JSON as integers, so they keep every digit that a double would
// lose. The revision counter is written as an unsigned integer.
TEST(SessionStateNumbers, SamplePositionsAndRevisionAreExactIntegers) {
    EngineCore core(nullptr);
    EngineCoreTestAccess access(core);
    TrackRecord track;
    track.id = "t";
    ClipRecord clip;
    clip.timelineStartSample = (std::int64_t{1} << 53) + 1; // not representable as a double
    clip.sourceOffsetSamples = -5;
    clip.lengthSamples = std::numeric_limits<std::int64_t>::max();
    track.clips.push_back(clip);
    access.tracks().push_back(track);

    const json state = access.state();
    const std::string text = bridge::dumpCompact(state);
    // The closing brace shows timelineStartSample is the clip's last key in the sorted dump. Its
    // final digit 3 survives, which a double could not carry.
    EXPECT_NE(text.find("\"timelineStartSample\":9007199254740993}"), std::string::npos) << text;
    EXPECT_NE(text.find("\"sourceOffsetSamples\":-5,"), std::string::npos) << text;
    // The largest int64 prints in full, with no exponent or rounding.
    EXPECT_NE(text.find("\"lengthSamples\":9223372036854775807,"), std::string::npos) << text;
    EXPECT_TRUE(state.at("revision").is_number_unsigned());
    // The revision in the text matches the core's own counter as it stands when the state is
    // built.
    EXPECT_NE(text.find("\"revision\":" + std::to_string(access.revision()) + ","), std::string::npos);
}

// ---- key sets --------------------------------------------------------------

// A session with one of every kind of record, so every object kind appears.
void populate(EngineCoreTestAccess& access) {
    TrackRecord track;
    track.id = "track-a";
    track.name = "Vocals";
    track.output = "bus-1";
    // The send targets bus-1, the bus added below, and is pre-fader at half gain. It becomes the
    // track's single entry under "sends".
    track.sends.push_back(SendRecord{"bus-1", 0.5f, true});
    track.inserts.push_back(insert("ins-track"));
    ClipRecord clip;
    clip.id = "clip-1";
    clip.kind = "midi";
    clip.notes.push_back(NoteRecord{"note-1", 10, 20, 60, 100});
    clip.ccs.push_back(CcRecord{"cc-1", 5, 7, 64});
    track.clips.push_back(clip);
    access.tracks().push_back(track);

    BusRecord bus;
    bus.id = "bus-1";
    bus.name = "Reverb";
    // bus-2 is not among the buses. The send is reported anyway, which is all the key test needs.
    bus.sends.push_back(SendRecord{"bus-2", 0.25f, false});
    bus.inserts.push_back(insert("ins-bus"));
    access.buses().push_back(bus);

    LaneRecord lane;
    lane.id = "lane-1";
    lane.ownerId = "track-a";
    lane.param = "gain";
    lane.points.push_back(AutomationPoint{100, 0.5f});
    access.automationLanes().push_back(lane);

    access.markers().push_back(MarkerRecord{"marker-1", "Verse", 44100, "#ff0000", 2.5});
    access.masterInserts().push_back(insert("ins-master"));
    access.outputPaths().push_back(OutputPathRecord{2, "Monitors"});
    access.inputPaths().push_back(InputPathRecord{3, "Mic"});
    access.tags().push_back("demo");
}

// Each object kind is checked for its exact key set. A renamed, added or dropped field anywhere in
// the state fails this test.
TEST(SessionStateKeys, EveryObjectKindHasExactlyItsKeys) {
    EngineCore core(nullptr);
    EngineCoreTestAccess access(core);
    populate(access);
    const json state = access.state();

    using Keys = std::set<std::string>;
    // Project-level fields such as tags sit under metadata, not at the top level.
    EXPECT_EQ(keysOf(state), (Keys{"tracks", "buses", "automationLanes", "masterGain", "markers",
                                   "masterInserts", "outputPaths", "inputPaths", "revision", "metadata"}));
    EXPECT_EQ(keysOf(state["metadata"]),
              (Keys{"schemaVersion", "projectId", "name", "bpm", "sigNumerator", "sigDenominator", "frameRate",
                    "videoPath", "videoStartSample", "startTimecodeFrame", "tempoMap", "sampleRate", "genre",
                    "mood", "tags", "notes", "dirty"}));
    // No take lane was stored, yet takeLanes[0] exists: a track without lanes reports one built
    // lane, as the take-lane tests below show.
    const json& track = state["tracks"][0];
    EXPECT_EQ(keysOf(track),
              (Keys{"id", "name", "gain", "pan", "panL", "panR", "mute", "solo", "output", "instrument",
                    "instrumentLoading", "instrumentMissing", "instrumentLoadError", "frozen", "midiOut", "group", "channels", "sends",
                    "inserts", "armed", "inputChannel", "clips", "takeLanes", "activeTakeLaneId",
                    "pathLatencySamples"}));
    EXPECT_EQ(keysOf(track["takeLanes"][0]), (Keys{"id", "name", "active", "clips"}));
    EXPECT_EQ(keysOf(track["sends"][0]), (Keys{"busId", "gain", "preFader"}));
    // Track inserts carry keySource, loadError and latencySamples. Bus inserts (next check but
    // two) have none of these, and master inserts have keySource and latencySamples but no
    // loadError.
    EXPECT_EQ(keysOf(track["inserts"][0]), (Keys{"id", "type", "bypassed", "params", "keySource", "missing",
                                                 "loading", "loadError", "latencySamples"}));
    const json& clip = track["clips"][0];
    EXPECT_EQ(keysOf(clip),
              (Keys{"id", "kind", "notes", "ccs", "filePath", "timelineStartSample", "sourceOffsetSamples",
                    "lengthSamples", "fadeInSamples", "fadeOutSamples", "fadeInShape", "fadeOutShape", "muted",
                    "stretch", "stretchMode", "origOffsetSamples", "origLengthSamples", "gain", "missingAsset"}));
    EXPECT_EQ(keysOf(clip["notes"][0]), (Keys{"id", "start", "length", "pitch", "velocity"}));
    EXPECT_EQ(keysOf(clip["ccs"][0]), (Keys{"id", "time", "controller", "value"}));
    const json& bus = state["buses"][0];
    EXPECT_EQ(keysOf(bus), (Keys{"id", "name", "gain", "pan", "panL", "panR", "mute", "output", "channels",
                                 "sends", "inserts"}));
    EXPECT_EQ(keysOf(bus["sends"][0]), (Keys{"busId", "gain", "preFader"}));
    EXPECT_EQ(keysOf(bus["inserts"][0]), (Keys{"id", "type", "bypassed", "params", "missing", "loading"}));
    EXPECT_EQ(keysOf(state["masterInserts"][0]),
              (Keys{"id", "type", "bypassed", "params", "keySource", "missing", "loading", "latencySamples"}));
    EXPECT_EQ(keysOf(state["automationLanes"][0]), (Keys{"id", "ownerId", "param", "enabled", "points"}));
    EXPECT_EQ(keysOf(state["automationLanes"][0]["points"][0]), (Keys{"time", "value"}));
    EXPECT_EQ(keysOf(state["markers"][0]), (Keys{"id", "name", "positionSamples", "viewZoom", "color"}));
    EXPECT_EQ(keysOf(state["outputPaths"][0]), (Keys{"base", "name"}));
    EXPECT_EQ(keysOf(state["inputPaths"][0]), (Keys{"channel", "name"}));
    // tempoMap[0] exists although populate adds no tempo entry, because a session starts with one
    // entry at sample 0.
    EXPECT_EQ(keysOf(state["metadata"]["tempoMap"][0]), (Keys{"sample", "bpm"}));
}

TEST(SessionStateKeys, ValuesCarryTheirJsonTypes) {
    EngineCore core(nullptr);
    EngineCoreTestAccess access(core);
    populate(access);
    const json state = access.state();
    const json& track = state["tracks"][0];
    const json& clip = track["clips"][0];

    // Mixer levels are floats on both tracks and buses, even when whole, so a client never sees 1
    // where it expects 1.0.
    for (const char* key : {"gain", "pan", "panL", "panR"}) {
        EXPECT_TRUE(track[key].is_number_float()) << key;
        EXPECT_TRUE(state["buses"][0][key].is_number_float()) << key;
    }
    EXPECT_TRUE(track["channels"].is_number_integer());
    EXPECT_TRUE(track["inputChannel"].is_number_integer());
    EXPECT_TRUE(track["pathLatencySamples"].is_number_integer());
    EXPECT_TRUE(track["sends"][0]["gain"].is_number_float());
    // 0.5f widens to exactly 0.5, so this equality holds without tolerance.
    EXPECT_EQ(track["sends"][0]["gain"], 0.5);
    EXPECT_EQ(track["sends"][0]["preFader"], true);
    EXPECT_TRUE(track["inserts"][0]["latencySamples"].is_number_integer());
    EXPECT_EQ(track["inserts"][0]["params"], json::object());
    EXPECT_TRUE(clip["stretch"].is_number_float());
    EXPECT_TRUE(clip["gain"].is_number_float());
    // Comparing whole objects checks the values and the key set together.
    EXPECT_EQ(clip["notes"][0], (json{{"id", "note-1"}, {"start", 10}, {"length", 20}, {"pitch", 60}, {"velocity", 100}}));
    EXPECT_TRUE(clip["notes"][0]["pitch"].is_number_integer());
    EXPECT_EQ(clip["ccs"][0], (json{{"id", "cc-1"}, {"time", 5}, {"controller", 7}, {"value", 64}}));
    EXPECT_TRUE(state["automationLanes"][0]["points"][0]["time"].is_number_integer());
    EXPECT_TRUE(state["automationLanes"][0]["points"][0]["value"].is_number_float());
    EXPECT_TRUE(state["markers"][0]["viewZoom"].is_number_float());
    EXPECT_TRUE(state["markers"][0]["positionSamples"].is_number_integer());
    EXPECT_TRUE(state["masterGain"].is_number_float());
    EXPECT_TRUE(state["metadata"]["sampleRate"].is_number_float());
    EXPECT_TRUE(state["metadata"]["bpm"].is_number_float());
    EXPECT_TRUE(state["metadata"]["videoStartSample"].is_number_integer());
    EXPECT_EQ(state["metadata"]["tags"], json::array({"demo"}));
    EXPECT_EQ(state["outputPaths"][0], (json{{"base", 2}, {"name", "Monitors"}}));
    EXPECT_EQ(state["inputPaths"][0], (json{{"channel", 3}, {"name", "Mic"}}));
}

// A fresh session, read through the session.getState method, has every list empty and the metadata
// defaults below.
TEST(SessionStateKeys, FreshSessionDefaults) {
    EngineCore core(nullptr);
    EngineCoreTestAccess access(core);
    const json state = runMethod(core, "session.getState");
    for (const char* list : {"tracks", "buses", "automationLanes", "markers", "masterInserts", "outputPaths",
                             "inputPaths"})
        EXPECT_EQ(state[list], json::array()) << list;
    // projectId is taken from the core itself, because each core carries its own.
    const json expectedMetadata = {
        {"schemaVersion", 24}, {"projectId", access.projectId()}, {"name", "Untitled"}, {"bpm", 120.0},
        {"sigNumerator", 4}, {"sigDenominator", 4}, {"frameRate", "30"}, {"videoPath", ""},
        {"videoStartSample", 0}, {"startTimecodeFrame", 0},
        {"tempoMap", json::array({json{{"sample", 0}, {"bpm", 120.0}}})}, {"sampleRate", 44100.0},
        {"genre", ""}, {"mood", ""}, {"tags", json::array()}, {"notes", ""}, {"dirty", false}};
    EXPECT_EQ(state["metadata"], expectedMetadata);
    // The dump sorts keys, so "bpm" comes before "sample" whatever order the entry was built in.
    EXPECT_EQ(bridge::dumpCompact(state["metadata"]["tempoMap"]), "[{\"bpm\":120.0,\"sample\":0}]");
    EXPECT_EQ(state["revision"], access.revision());
    // The dirty flag is read when the state is built, so marking the session dirty shows at the
    // next getState with no other call.
    access.markDirty();
    EXPECT_EQ(runMethod(core, "session.getState")["metadata"]["dirty"], true);
}

// ---- take lanes ------------------------------------------------------------

TEST(SessionStateTakeLanes, TrackWithoutLanesReportsOneActiveTakeOne) {
    EngineCore core(nullptr);
    EngineCoreTestAccess access(core);
    TrackRecord track;
    track.id = "track-x";
    track.activeTakeLaneId = "stale"; // ignored while there are no lanes
    ClipRecord clip;
    clip.id = "clip-x";
    track.clips.push_back(clip);
    access.tracks().push_back(track);

    // With no stored lanes, one lane is built. Its id is "<trackId>:lane:1", it is named "Take 1",
    // it is active and it holds no clips.
    const json reported = access.state()["tracks"][0];
    EXPECT_EQ(bridge::dumpCompact(reported["takeLanes"]),
              "[{\"active\":true,\"clips\":[],\"id\":\"track-x:lane:1\",\"name\":\"Take 1\"}]");
    // The built lane's id is reported, not the stored "stale" value.
    EXPECT_EQ(reported["activeTakeLaneId"], "track-x:lane:1");
    // The track's playing clips stay under "clips" and are not moved into the built lane.
    ASSERT_EQ(reported["clips"].size(), 1u);
    EXPECT_EQ(reported["clips"][0]["id"], "clip-x");
}

TEST(SessionStateTakeLanes, StoredLanesReportTheirOwnClipsAndActiveFlag) {
    EngineCore core(nullptr);
    EngineCoreTestAccess access(core);
    TrackRecord track;
    track.id = "t";
    ClipRecord playing;
    playing.id = "clip-playing";
    track.clips.push_back(playing);
    ClipRecord parked;
    parked.id = "clip-parked";
    // Lane 1 parks no clips, and lane 2 parks one clip apart from the playing clips in
    // track.clips.
    track.takeLanes.push_back({"t:lane:1", "Take 1", {}});
    track.takeLanes.push_back({"t:lane:2", "Best", {parked}});
    track.activeTakeLaneId = "t:lane:1";
    access.tracks().push_back(track);
    // The copy keeps lane ids that start with "t:", so no lane matches its active id.
    TrackRecord orphan = track;
    orphan.id = "u";
    orphan.activeTakeLaneId = "u:lane:9"; // names no lane
    access.tracks().push_back(orphan);

    const json state = access.state();
    const json& lanes = state["tracks"][0]["takeLanes"];
    ASSERT_EQ(lanes.size(), 2u);
    EXPECT_EQ(lanes[0]["id"], "t:lane:1");
    EXPECT_EQ(lanes[0]["active"], true);
    EXPECT_EQ(lanes[0]["clips"], json::array());
    EXPECT_EQ(lanes[1]["name"], "Best");
    EXPECT_EQ(lanes[1]["active"], false);
    ASSERT_EQ(lanes[1]["clips"].size(), 1u);
    EXPECT_EQ(lanes[1]["clips"][0]["id"], "clip-parked");
    EXPECT_EQ(state["tracks"][0]["activeTakeLaneId"], "t:lane:1");
    EXPECT_EQ(state["tracks"][0]["clips"][0]["id"], "clip-playing");

    // When no lane id equals activeTakeLaneId, every lane reports inactive.
    for (const json& lane : state["tracks"][1]["takeLanes"])
        EXPECT_EQ(lane["active"], false);
    // The unmatched id itself is still reported as stored.
    EXPECT_EQ(state["tracks"][1]["activeTakeLaneId"], "u:lane:9");
}

// ---- latency ---------------------------------------------------------------

struct LatencySession {
    // core is declared before access so that access is built from a fully built core. Members are
    // constructed in declaration order, so swapping these two lines would hand access an unbuilt
    // core.
    EngineCore core{nullptr};
    EngineCoreTestAccess access{core};

    void live(const std::string& key, int latency) {
        // Live instances are keyed by insert id, or by "<trackId>:instrument" for a track's
        // instrument, as used below. Registering the same key again replaces the earlier instance.
        access.liveInstances()[key] = std::make_shared<LatencyDsp>(latency);
    }
    // Builds the whole state again on each call, so it reflects every change made since the last
    // call.
    json trackState(std::size_t index) { return access.state()["tracks"][index]; }
};

// A bypassed insert still reports its own latency, 64, but it is left out of the route sum. An
// insert with no live instance reports 0, so the path is 16 from i-live alone.
TEST(SessionStateLatency, BypassedInsertReportsItsLatencyButAddsNothing) {
    LatencySession s;
    TrackRecord track;
    track.id = "t";
    track.inserts = {insert("i-bypassed", true), insert("i-live"), insert("i-unmade")};
    s.access.tracks().push_back(track);
    s.live("i-bypassed", 64);
    s.live("i-live", 16);

    const json t = s.trackState(0);
    EXPECT_EQ(t["inserts"][0]["latencySamples"], 64);
    EXPECT_EQ(t["inserts"][1]["latencySamples"], 16);
    EXPECT_EQ(t["inserts"][2]["latencySamples"], 0);
    EXPECT_EQ(t["pathLatencySamples"], 16);
}

// to-bus adds its insert (64) to bus-1's live insert (128), skipping the bypassed 1000, for 192.
// to-hw adds its insert (8) and its instrument (32) for 40, and its output is not a bus. dangling
// has no inserts and names no existing bus, so it gets 0. The master's 4096 enters no track's path
// but is still reported on the master insert.
TEST(SessionStateLatency, RouteSumsTrackInstrumentAndBusChainsButNeverTheMaster) {
    LatencySession s;
    BusRecord bus;
    bus.id = "bus-1";
    bus.inserts = {insert("b-live"), insert("b-bypassed", true)};
    s.access.buses().push_back(bus);
    s.access.masterInserts().push_back(insert("m-live"));
    s.live("b-live", 128);
    s.live("b-bypassed", 1000);
    s.live("m-live", 4096);

    TrackRecord toBus;
    toBus.id = "to-bus";
    toBus.output = "bus-1";
    toBus.inserts = {insert("t-live")};
    s.live("t-live", 64);
    TrackRecord toHardware;
    toHardware.id = "to-hw";
    toHardware.output = "hw:2";
    toHardware.inserts = {insert("h-live")};
    s.live("h-live", 8);
    s.live("to-hw:instrument", 32);
    TrackRecord toNothing;
    toNothing.id = "dangling";
    toNothing.output = "bus-missing";
    s.access.tracks() = {toBus, toHardware, toNothing};

    const json state = s.access.state();
    EXPECT_EQ(state["tracks"][0]["pathLatencySamples"], 64 + 128);
    EXPECT_EQ(state["tracks"][1]["pathLatencySamples"], 8 + 32);
    EXPECT_EQ(state["tracks"][2]["pathLatencySamples"], 0);
    EXPECT_EQ(state["masterInserts"][0]["latencySamples"], 4096);
    // Bus inserts never carry a latencySamples key, even when they are live.
    EXPECT_FALSE(state["buses"][0]["inserts"][0].contains("latencySamples"));
}

// Buses that feed each other in a loop would be followed forever. The walk stops after one more
// bus visit than there are buses.
TEST(SessionStateLatency, BusCycleEndsAfterOneMoreVisitThanThereAreBuses) {
    LatencySession s;
    BusRecord a;
    a.id = "bus-a";
    a.output = "bus-b";
    a.inserts = {insert("a-live")};
    BusRecord b;
    b.id = "bus-b";
    b.output = "bus-a";
    b.inserts = {insert("b-live")};
    s.access.buses() = {a, b};
    s.live("a-live", 10);
    s.live("b-live", 100);
    TrackRecord track;
    track.id = "t";
    track.output = "bus-a";
    s.access.tracks().push_back(track);
    // Two buses allow three visits: a, b, a.
    EXPECT_EQ(s.trackState(0)["pathLatencySamples"], 10 + 100 + 10);
}

// ---- plugin status ----------------------------------------------------------

TEST(SessionStatePlugins, LoadingAndMissingFlagsAreReportedAsFound) {
    // pendingPluginLoads holds insert ids, and "<trackId>:instrument" for instruments. It sets
    // "loading". failedInstrumentLoads uses the instrument key and sets "instrumentMissing". An
    // insert's "missing" and "loadError" come from its own record.
    EngineCore core(nullptr);
    EngineCoreTestAccess access(core);
    TrackRecord track;
    track.id = "t";
    track.instrument = "plugin:synth";
    InsertRecord pending = insert("i-pending");
    pending.type = "plugin:comp";
    pending.loadError = "earlier failure";
    InsertRecord failed = insert("i-failed");
    failed.type = "plugin:comp";
    failed.missing = true;
    failed.loadError = "no such plugin";
    track.inserts = {pending, failed};
    access.tracks().push_back(track);
    BusRecord bus;
    bus.id = "bus";
    InsertRecord busPending = insert("b-pending");
    busPending.missing = true;
    bus.inserts = {busPending};
    access.buses().push_back(bus);
    access.pendingPluginLoads() = {"i-pending", "b-pending"};
    access.failedInstrumentLoads() = {"t:instrument"};

    const json state = access.state();
    const json& inserts = state["tracks"][0]["inserts"];
    EXPECT_EQ(inserts[0]["loading"], true);
    EXPECT_EQ(inserts[0]["missing"], false);
    EXPECT_EQ(inserts[0]["loadError"], "earlier failure");
    // A pending insert has no live instance yet, so its latency is 0.
    EXPECT_EQ(inserts[0]["latencySamples"], 0);
    EXPECT_EQ(inserts[1]["loading"], false);
    EXPECT_EQ(inserts[1]["missing"], true);
    EXPECT_EQ(inserts[1]["loadError"], "no such plugin");
    EXPECT_EQ(state["tracks"][0]["instrumentLoading"], false);
    EXPECT_EQ(state["tracks"][0]["instrumentMissing"], true);
    EXPECT_EQ(state["buses"][0]["inserts"][0]["loading"], true);
    // loading and missing are set independently, so one insert can report both as true.
    EXPECT_EQ(state["buses"][0]["inserts"][0]["missing"], true);

    // Swapping the sets flips the instrument to loading and not missing. i-pending is no longer in
    // the pending set, so it stops reporting loading.
    access.pendingPluginLoads() = {"t:instrument"};
    access.failedInstrumentLoads().clear();
    const json later = access.state()["tracks"][0];
    EXPECT_EQ(later["instrumentLoading"], true);
    EXPECT_EQ(later["instrumentMissing"], false);
    EXPECT_EQ(later["inserts"][0]["loading"], false);
}

} // namespace
} // namespace quenlar::engine
