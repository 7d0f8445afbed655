// The project document through "session.load": the writer's exact keys, the
// reader's repairs, its treatment of wrong JSON types and absurd values, the
// serials a load uses up, and the refusals that leave the session as it was.

#include "engine/model/RecordLimits.h"
#include "tests/support/EngineCoreTestAccess.h"

#include "tests/unit/assets/AssetFixtures.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace quenlar::engine {
namespace {

using namespace quenlar::engine::testing;
using nlohmann::json;

// Takes the decimal serial at the end of an id shaped as letters, twelve hex digits and a number,
// so "x-0123456789ab-42" gives 42. An id of any other shape gives -1, which makes a comparison
// fail instead of throwing.
long long serialOf(const std::string& id) {
    static const std::regex form("^[a-z]+-[0-9a-f]{12}-([0-9]+)$");
    std::smatch m;
    return std::regex_match(id, m, form) ? std::stoll(m[1]) : -1;
}

// Collects the keys into a set, so the writer's key lists compare without regard to order.
std::set<std::string> keysOf(const json& object) {
    std::set<std::string> keys;
    for (const auto& [key, value] : object.items())
        keys.insert(key);
    return keys;
}

// Each test gets its own cache directory and file directory, and a fresh core reached through the
// test access object. Members are built in declaration order: cache exists before cacheDir reads
// its path, the variable is set before core is built, and access binds to core only after core
// exists.
class ProjectReaderTest : public ::testing::Test {
protected:
    // Writes text as a project file and loads it; the error code ("" on success).
    std::string loadText(const std::string& text, json* result = nullptr) {
        // Each load writes a new numbered file (doc1.qnl, doc2.qnl, and so on), so fileCount also
        // names the last file written. The refusal test relies on this.
        const std::string path = files.file("doc" + std::to_string(++fileCount) + ".qnl");
        // Binary mode writes the text byte for byte, with no line-ending translation.
        std::ofstream(path, std::ios::binary) << text;
        std::string code, message;
        // The message is kept in lastMessage so that failed expectations can print it.
        json r = runMethod(core, "session.load", {{"path", path}}, code, message);
        lastMessage = message;
        if (result != nullptr)
            *result = std::move(r);
        return code;
    }
    // Loads a document that must be accepted; returns the document the session now writes.
    json load(json doc, json* warnings = nullptr) {
        // Fills in the two members the reader refuses to do without: version 24, which it accepts
        // as current, and a tracks array, whose absence the refusal test shows is rejected.
        if (!doc.contains("schemaVersion"))
            doc["schemaVersion"] = 24;
        if (!doc.contains("tracks"))
            doc["tracks"] = json::array();
        json result;
        EXPECT_EQ(loadText(doc.dump(), &result), "") << lastMessage;
        if (warnings != nullptr)
            *warnings = result["warnings"];
        // Returns the session's re-serialized document rather than the load result, so each check
        // sees the document after the reader's repairs.
        return access.document();
    }

    TempDir cache;
    ScopedEnv cacheDir{"QUENLAR_CACHE_DIR", cache.path()};
    TempDir files;
    int fileCount = 0;
    std::string lastMessage;
    EngineCore core{nullptr};
    EngineCoreTestAccess access{core};
};

TEST_F(ProjectReaderTest, WriterWritesEveryKeyAndWidenedFloats) {
    const std::string wav = files.file("a.wav");
    // A real 100-frame file, so the clip's media is present.
    writeWav(wav, 44100, {sine(440, 44100, 100, 0.5f)}, false);
    std::string code, message;
    // The gain passes through single precision, so it is written back as the widened 0.8f.
    json r = runEditRow(core, "addTrack", {{"gain", 0.8}}, code, message);
    ASSERT_TRUE(code.empty()) << message;
    runEditRow(core, "addClip", {{"trackId", r["trackId"]}, {"filePath", wav}, {"timelineStartSample", 0}}, code, message);
    // A second track carrying a MIDI clip with one note, so the note's written keys can be checked
    // as well.
    runEditRow(core, "addTrack", {{"midiClip", {{"timelineStartSample", 0}, {"lengthSamples", 10},
                                        {"notes", {{{"startSample", 0}, {"lengthSamples", 5}, {"pitch", 60}}}}}}},
                         code, message);
    ASSERT_TRUE(code.empty()) << message;

    const json doc = access.document();
    EXPECT_EQ(keysOf(doc), (std::set<std::string>{
                               "schemaVersion", "projectId", "name", "bpm", "sigNumerator", "sigDenominator",
                               "frameRate", "videoPath", "videoStartSample", "startTimecodeFrame", "tempoMap",
                               "sampleRate", "genre", "mood", "tags", "notes", "transport", "tracks", "buses",
                               "automationLanes", "masterGain", "markers", "masterInserts", "outputPaths",
                               "inputPaths"}));
    EXPECT_EQ(doc["schemaVersion"], 24);
    EXPECT_EQ(doc["tempoMap"], json::parse(R"([{"sample":0,"bpm":120.0}])"));
    EXPECT_EQ(doc["transport"], json::parse(R"({"positionSamples":0,"loop":{"enabled":false,"startSample":0,"endSample":0}})"));
    const json& track = doc["tracks"][0];
    EXPECT_EQ(keysOf(track).size(), 22u);
    EXPECT_EQ(track["gain"].get<double>(), static_cast<double>(0.8f));
    EXPECT_EQ(track["takeLanes"], json::array());
    EXPECT_EQ(track["activeTakeLaneId"], "");
    EXPECT_EQ(keysOf(track["clips"][0]),
              (std::set<std::string>{"id", "kind", "notes", "ccs", "filePath", "timelineStartSample",
                                     "sourceOffsetSamples", "lengthSamples", "fadeInSamples", "fadeOutSamples",
                                     "fadeInShape", "fadeOutShape", "muted", "stretch", "stretchMode",
                                     "origOffsetSamples", "origLengthSamples", "gain"}));
    // Notes are written with start and length, not the startSample and lengthSamples names used by
    // the addTrack request.
    EXPECT_EQ(keysOf(doc["tracks"][1]["clips"][0]["notes"][0]),
              (std::set<std::string>{"id", "start", "length", "pitch", "velocity"}));

    // Reading the document back gives the same document, float for float.
    EXPECT_EQ(load(doc), doc);
}

// Table of documents, each fleshed out with a version and tracks by load, together with a check of
// what the session writes after reading it.
TEST_F(ProjectReaderTest, RepairsTable) {
    struct Case {
        const char* what;
        json doc;
        std::function<void(const json& out)> check;
    };
    // A name this long is dropped in the path-name case below.
    const std::string long65(65, 'n');
    const std::vector<Case> cases = {
        {"defaults of a bare document", json::object(),
         [](const json& out) {
             EXPECT_EQ(out["name"], "Untitled");
             EXPECT_EQ(out["bpm"], 120.0);
             EXPECT_EQ(out["sampleRate"], 44100.0);
             EXPECT_EQ(out["sigNumerator"], 4);
             EXPECT_EQ(out["sigDenominator"], 4);
             EXPECT_EQ(out["frameRate"], "30");
             EXPECT_EQ(out["masterGain"], 1.0);
             EXPECT_EQ(out["tempoMap"], json::parse(R"([{"sample":0,"bpm":120.0}])"));
         }},
        {"no tempo map: one point at the document's bpm", {{"bpm", 400.0}},
         [](const json& out) {
             EXPECT_EQ(out["tempoMap"], json::parse(R"([{"sample":0,"bpm":400.0}])"));
             EXPECT_EQ(out["bpm"], 400.0);
         }},
        {"a document bpm above what the tempo command accepts is held to the top", {{"bpm", 1000.0}},
         [](const json& out) {
             EXPECT_EQ(out["tempoMap"], json::parse(R"([{"sample":0,"bpm":400.0}])"));
             EXPECT_EQ(out["bpm"], 400.0);
         }},
        {"a document bpm below what the tempo command accepts is held to the bottom", {{"bpm", -5.0}},
         [](const json& out) {
             EXPECT_EQ(out["tempoMap"], json::parse(R"([{"sample":0,"bpm":20.0}])"));
             EXPECT_EQ(out["bpm"], 20.0);
         }},
        {"tempo points out of range held, before the timeline dropped, sorted, a point at 0 added",
         {{"bpm", 110.0},
          {"tempoMap", json::parse(R"([{"sample":100,"bpm":90},{"sample":-1,"bpm":100},{"sample":50,"bpm":500},
                                       {"sample":60,"bpm":19.9},{"sample":30,"bpm":400},{"bpm":20}])")}},
         [](const json& out) {
             // {"bpm":20} defaults to sample 0 and becomes the first point and the project tempo.
             EXPECT_EQ(out["tempoMap"], json::parse(R"([{"sample":0,"bpm":20.0},{"sample":30,"bpm":400.0},
                                                        {"sample":50,"bpm":400.0},{"sample":60,"bpm":20.0},
                                                        {"sample":100,"bpm":90.0}])"));
             // Trace: sample -1 is dropped, 500 is held to 400 and 19.9 to 20, and the bare
             // {"bpm":20} takes sample 0. Sorting gives 0, 30, 50, 60, 100. Because a point at 0
             // already exists, none is added, and the first point's 20 replaces the document's
             // 110.
             EXPECT_EQ(out["bpm"], 20.0);
         }},
        {"first point not at 0", {{"bpm", 95.0}, {"tempoMap", json::parse(R"([{"sample":100,"bpm":140}])")}},
         [](const json& out) {
             // With no point at 0, one is put in front using the document bpm of 95.
             EXPECT_EQ(out["tempoMap"], json::parse(R"([{"sample":0,"bpm":95.0},{"sample":100,"bpm":140.0}])"));
             EXPECT_EQ(out["bpm"], 95.0);
         }},
        {"inserts stop at 32, sends at 16, a bus's send to itself does not count",
         [] {
             // The number 5 and the insert without a type are dropped before counting, so the 32
             // kept start at i0.
             json inserts = json::array({5, json::object({{"id", "untyped"}})});
             for (int i = 0; i < 40; ++i)
                 inserts.push_back({{"id", "i" + std::to_string(i)}, {"type", "gain"}});
             json sends = json::array({{{"busId", "b1"}, {"gain", 0.5}}});
             for (int i = 0; i < 20; ++i)
                 sends.push_back({{"busId", "other" + std::to_string(i)}});
             // The bus's send to its own id is dropped before the limit is applied, so its 16
             // begin at x0.
             json busSends = json::array({{{"busId", "b1"}}});
             for (int i = 0; i < 20; ++i)
                 busSends.push_back({{"busId", "x" + std::to_string(i)}});
             return json{{"masterInserts", inserts},
                         {"buses", {{{"id", "b1"}, {"sends", busSends}}}},
                         {"tracks", {{{"id", "t1"}, {"sends", sends}, {"output", "nowhere"}}}}};
         }(),
         [](const json& out) {
             ASSERT_EQ(out["masterInserts"].size(), 32u);
             EXPECT_EQ(out["masterInserts"][0]["id"], "i0");
             EXPECT_EQ(out["masterInserts"][31]["id"], "i31");
             // An insert written without params gets an empty object.
             EXPECT_EQ(out["masterInserts"][0]["params"], json::object());
             EXPECT_EQ(out["buses"][0]["sends"].size(), 16u);
             EXPECT_EQ(out["buses"][0]["sends"][0]["busId"], "x0");
             EXPECT_EQ(out["tracks"][0]["sends"].size(), 16u);
             EXPECT_EQ(out["tracks"][0]["sends"][0]["busId"], "b1"); // a send to a real bus counts too
             EXPECT_EQ(out["tracks"][0]["output"], "nowhere");       // routes are not tested
         }},
        {"path names: bad bases, channels and names dropped, the rest sorted",
         {{"outputPaths", json::parse(R"([{"base":4,"name":"B"},{"base":3,"name":"odd"},{"base":16,"name":"far"},
                                          {"name":"nobase"},{"base":0,"name":""},{"base":2,"name":")" + long65 +
                                      R"("},{"base":0,"name":"A"}])")},
          {"inputPaths", json::parse(R"([{"channel":64,"name":"x"},{"channel":63,"name":"last"},
                                         {"channel":0,"name":"first"}])")}},
         [](const json& out) {
             // Dropped: the odd base 3, base 16, the entry without a base, the empty name and the
             // 65-character name. A and B remain, sorted by base.
             EXPECT_EQ(out["outputPaths"], json::parse(R"([{"base":0,"name":"A"},{"base":4,"name":"B"}])"));
             // Channel 64 is dropped while 63 is kept, and the survivors are sorted by channel.
             EXPECT_EQ(out["inputPaths"], json::parse(R"([{"channel":0,"name":"first"},{"channel":63,"name":"last"}])"));
         }},
        {"tracks and buses need ids; names default to ids; pans and gains held to the fader bounds",
         {{"buses", json::parse(R"([{"name":"no id"},{"id":"b1","channels":0}])")},
          {"tracks", json::parse(R"([{"name":"no id"},{"id":"t1","channels":3,"panL":-2,"panR":7,"gain":5}])")}},
         [](const json& out) {
             ASSERT_EQ(out["buses"].size(), 1u);
             EXPECT_EQ(out["buses"][0]["name"], "b1");
             // A bus or track with 0 or 3 channels is written with 2.
             EXPECT_EQ(out["buses"][0]["channels"], 2);
             ASSERT_EQ(out["tracks"].size(), 1u);
             const json& t = out["tracks"][0];
             EXPECT_EQ(t["name"], "t1");
             EXPECT_EQ(t["channels"], 2);
             EXPECT_EQ(t["panL"], -1.0);
             EXPECT_EQ(t["panR"], 1.0);
             EXPECT_EQ(t["gain"], quenlar::engine::kMaxGain);
         }},
        {"take lanes: the active lane's own clips are discarded, an unknown active id gets a new lane",
         json::parse(R"({"tracks":[
            {"id":"t1","activeTakeLaneId":"t1:lane:1",
             "clips":[{"kind":"midi","id":"keep","timelineStartSample":5}],
             "takeLanes":[{"id":"t1:lane:1","name":"Take 1","clips":[{"kind":"midi","id":"discard"}]},
                          {"id":"t1:lane:2","clips":[{"kind":"midi","id":"parkB","timelineStartSample":9},
                                                     {"kind":"midi","id":"parkA","timelineStartSample":1}]}]},
            {"id":"t2","activeTakeLaneId":"gone","takeLanes":[{"id":"t2:lane:1"},{"id":"t2:lane:2"}]},
            {"id":"t3","activeTakeLaneId":"t3:lane:1"}]})"),
         [](const json& out) {
             const json& t1 = out["tracks"][0];
             EXPECT_EQ(t1["clips"].size(), 1u);
             EXPECT_EQ(t1["takeLanes"][0]["clips"], json::array());
             // A lane written without a name gets "Take".
             EXPECT_EQ(t1["takeLanes"][1]["name"], "Take");
             // The clips of an inactive lane are sorted by timelineStartSample, so parkA at 1
             // comes before parkB at 9.
             EXPECT_EQ(t1["takeLanes"][1]["clips"][0]["id"], "parkA"); // sorted by start
             const json& t2 = out["tracks"][1];
             ASSERT_EQ(t2["takeLanes"].size(), 3u);
             // The active id "gone" matches no lane, so a new lane is put first, numbered after
             // the two existing lanes, and made active.
             EXPECT_EQ(t2["takeLanes"][0]["id"], "t2:lane:3");
             EXPECT_EQ(t2["takeLanes"][0]["name"], "Take 3");
             EXPECT_EQ(t2["activeTakeLaneId"], "t2:lane:3");
             // An active id on a track with no lanes is cleared rather than given a lane.
             EXPECT_EQ(out["tracks"][2]["activeTakeLaneId"], "");
             EXPECT_EQ(out["tracks"][2]["takeLanes"], json::array());
         }},
        {"transport: negative playhead to 0, a backwards loop switched off at its start",
         json::parse(R"({"transport":{"positionSamples":-5,"loop":{"enabled":true,"startSample":100,"endSample":50}}})"),
         [](const json& out) {
             // The backwards loop (100 to 50) is disabled, and its end is set equal to its start.
             EXPECT_EQ(out["transport"], json::parse(R"({"positionSamples":0,
                                                         "loop":{"enabled":false,"startSample":100,"endSample":100}})"));
         }},
        {"automation points sorted by time; lanes need an owner",
         json::parse(R"({"automationLanes":[{"param":"gain"},
                         {"ownerId":"t1","points":[{"time":30,"value":0.5},{"time":10},7]}]})"),
         [](const json& out) {
             // The lane without an ownerId is dropped; the one kept gets the param "gain" and is
             // enabled.
             ASSERT_EQ(out["automationLanes"].size(), 1u);
             EXPECT_EQ(out["automationLanes"][0]["param"], "gain");
             EXPECT_EQ(out["automationLanes"][0]["enabled"], true);
             // The non-object point 7 is dropped, the point without a value gets 0.0, and the rest
             // are sorted by time.
             EXPECT_EQ(out["automationLanes"][0]["points"],
                       json::parse(R"([{"time":10,"value":0.0},{"time":30,"value":0.5}])"));
         }},
        {"list rule: an object gives its member values in key order",
         json::parse(R"({"markers":{"b":{"id":"m2","name":"two"},"a":{"id":"m1"}}})"),
         [](const json& out) {
             // Keys a and b are read in order, so m1 comes first; the fields missing from a marker
             // get their defaults.
             EXPECT_EQ(out["markers"], json::parse(R"([{"id":"m1","name":"Marker","positionSamples":0,"color":"",
                                                        "viewZoom":0.0},
                                                       {"id":"m2","name":"two","positionSamples":0,"color":"",
                                                        "viewZoom":0.0}])"));
         }},
        {"non-positive, non-finite and absurd rates and signatures take defaults; a tempo is held to its range",
         json::parse(R"({"sampleRate":0,"bpm":-5,"sigNumerator":0,"sigDenominator":-8})"),
         [](const json& out) {
             EXPECT_EQ(out["sampleRate"], 44100.0);
             // An out-of-range tempo is held to the bottom of the range rather than replaced by
             // the default 120.
             EXPECT_EQ(out["bpm"], 20.0);
             EXPECT_EQ(out["sigNumerator"], 4);
             EXPECT_EQ(out["sigDenominator"], 4);
         }},
        {"a rate that would size buffers absurdly", json::parse(R"({"sampleRate":1e12,"sigDenominator":8})"),
         [](const json& out) {
             // A rate too large takes the default, while the valid denominator 8 is kept.
             EXPECT_EQ(out["sampleRate"], 44100.0);
             EXPECT_EQ(out["sigDenominator"], 8);
         }},
    };
    // All cases load one after another into the same core, so each document must replace the
    // previous one; SCOPED_TRACE names the case in any failure.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.check(load(c.doc));
    }
}

// A value of the wrong JSON type is read as absent and takes the default. An element whose id or
// type is not a string is dropped, except an insert id, which gets a fresh one.
TEST_F(ProjectReaderTest, WrongJsonTypesReadAsAbsent) {
    const json out = load(json::parse(R"({
        "name": 5, "bpm": "fast", "sampleRate": "48k", "sigNumerator": 2.5e10, "frameRate": null,
        "masterGain": 1e39, "tags": "rock", "genre": ["a"], "transport": "here",
        "tempoMap": 5, "markers": null, "outputPaths": "x",
        "buses": [{"id": 3}, {"id": "b", "mute": "yes", "sends": "none", "inserts": {"k": {"type": "gain", "id": 9}}}],
        "tracks": [{"id": 7},
                   {"id": "t", "name": null, "gain": "loud", "mute": 1, "channels": "two", "clips": 5,
                    "instrumentParams": null, "frozen": "yes", "takeLanes": [{"id": 1}],
                    "inserts": [{"type": 4}]}]})"));
    EXPECT_EQ(out["name"], "Untitled");
    EXPECT_EQ(out["bpm"], 120.0);
    EXPECT_EQ(out["sampleRate"], 44100.0);
    EXPECT_EQ(out["sigNumerator"], 4); // beyond the 32-bit range: absent, not wrapped
    EXPECT_EQ(out["frameRate"], "30");
    // 1e39 exceeds the largest single-precision value, so the gain reads as absent and takes 1.0.
    EXPECT_EQ(out["masterGain"], 1.0);   // infinite in single precision
    EXPECT_EQ(out["tags"], json::array());
    EXPECT_EQ(out["genre"], "");
    EXPECT_EQ(out["tempoMap"], json::parse(R"([{"sample":0,"bpm":120.0}])"));
    EXPECT_EQ(out["markers"], json::array());
    EXPECT_EQ(out["outputPaths"], json::array());
    // The bus with numeric id 3 is dropped; the inserts given as an object are read by the list
    // rule.
    ASSERT_EQ(out["buses"].size(), 1u);
    EXPECT_EQ(out["buses"][0]["mute"], false);
    EXPECT_EQ(out["buses"][0]["sends"], json::array());
    ASSERT_EQ(out["buses"][0]["inserts"].size(), 1u);
    EXPECT_NE(out["buses"][0]["inserts"][0]["id"], 9); // a fresh id for the non-string one
    // A positive serial shows that the replacement id came from the core's id generator.
    EXPECT_GT(serialOf(out["buses"][0]["inserts"][0]["id"]), 0);
    // The track with numeric id 7 is dropped.
    ASSERT_EQ(out["tracks"].size(), 1u);
    const json& t = out["tracks"][0];
    EXPECT_EQ(t["name"], "t");
    EXPECT_EQ(t["gain"], 1.0);
    EXPECT_EQ(t["mute"], false);
    EXPECT_EQ(t["channels"], 2);
    EXPECT_EQ(t["clips"], json::array());
    EXPECT_EQ(t["instrumentParams"], nullptr); // taken verbatim, whatever it is
    EXPECT_EQ(t["frozen"], false);
    // A lane whose id is a number is dropped, and so is an insert whose type is a number.
    EXPECT_EQ(t["takeLanes"], json::array());
    EXPECT_EQ(t["inserts"], json::array());
}

// Transport state is set directly in the core, and the three loads then show what reading a
// document changes.
TEST_F(ProjectReaderTest, TransportAndAutomationModesAfterARead) {
    access.transportPosition() = 777;
    access.loopStart() = 10;
    access.loopEnd() = 20;
    access.loopEnabled() = true;
    access.automationModes()["t1"] = 2;
    // Automation modes are emptied by a load even when the document has no transport object.
    load(json::object()); // no transport object: the playhead and loop stay
    EXPECT_EQ(access.transportPosition().load(), 777);
    EXPECT_EQ(access.loopEnd().load(), 20);
    EXPECT_TRUE(access.loopEnabled().load());
    EXPECT_TRUE(access.automationModes().empty());
    load(json::parse(R"({"transport":{"positionSamples":4410,"loop":{"enabled":true,"startSample":-3,"endSample":900}}})"));
    EXPECT_EQ(access.transportPosition().load(), 4410);
    // A negative loop start is raised to 0 while the loop stays enabled.
    EXPECT_EQ(access.loopStart().load(), 0);
    EXPECT_EQ(access.loopEnd().load(), 900);
    EXPECT_TRUE(access.loopEnabled().load());
    load(json::parse(R"({"sampleRate":48000,"tempoMap":[{"sample":0,"bpm":100},{"sample":10,"bpm":90}]})"));
    EXPECT_EQ(access.sampleRate(), 48000.0);
    // The two tempo points become two tempo segments, so a load rebuilds the tempo segments too.
    EXPECT_EQ(access.tempoSegmentCount(), 2);
}

TEST_F(ProjectReaderTest, ClipDocumentsAndMissingMedia) {
    const std::string wav = files.file("tone.wav");
    writeWav(wav, 44100, {sine(440, 44100, 300, 0.5f)}, false);
    const std::string gone = files.file("gone.wav");
    json warnings;
    // Clips without a kind and without a filePath are dropped, while a midi clip needs no file.
    // The one of kind loop is kept with a missing-file warning. A clip whose media is gone keeps
    // its offsets and lengths exactly as written.
    const json out = load(json::parse(R"({"tracks":[{"id":"t","clips":[
        {"id":"nofile"},
        {"id":"empty","filePath":""},
        {"kind":"midi","id":"bare"},
        {"kind":"loop","id":"other"},
        {"id":"ok","filePath":")" + wav + R"(","lengthSamples":300},
        {"id":"lost","filePath":")" + gone + R"(","stretch":2.0,"sourceOffsetSamples":7,"lengthSamples":99,
         "origLengthSamples":50},
        {"kind":"midi","id":"m","notes":[{"pitch":200,"length":-4}],"ccs":[{"id":"c1"}]}]}]})"),
                          &warnings);
    std::map<std::string, json> clips;
    for (const json& c : out["tracks"][0]["clips"])
        clips[c["id"]] = c;
    EXPECT_FALSE(clips.contains("nofile"));
    // Seven clips were written and only nofile is gone.
    EXPECT_EQ(clips.size(), 6u);
    EXPECT_EQ(clips["bare"]["lengthSamples"], 0);
    EXPECT_EQ(clips["lost"]["sourceOffsetSamples"], 7);
    EXPECT_EQ(clips["lost"]["lengthSamples"], 99);
    // Note pitch and length are taken as written, even out of range, and only the missing velocity
    // is filled in, with 100.
    EXPECT_EQ(clips["m"]["notes"][0]["pitch"], 200);
    EXPECT_EQ(clips["m"]["notes"][0]["length"], -4);
    EXPECT_EQ(clips["m"]["notes"][0]["velocity"], 100);
    EXPECT_EQ(clips["m"]["ccs"][0], json::parse(R"({"id":"c1","time":0,"controller":1,"value":0})"));
    // Warnings follow clip order, one for each kept clip whose file is absent. An empty path
    // leaves the message ending at the colon.
    EXPECT_EQ(warnings, json::parse(R"([
        {"code":"QNL-FILE-0001","message":"Audio file not found: ","clipId":"empty"},
        {"code":"QNL-FILE-0001","message":"Audio file not found: ","clipId":"other"},
        {"code":"QNL-FILE-0001","message":"Audio file not found: )" + gone + R"(","clipId":"lost"}])"));

    // The session state marks which clips lack media; midi clips and the clip whose file exists
    // are not marked.
    const json state = runMethod(access.core, "session.getState");
    std::map<std::string, bool> missing;
    for (const json& c : state["tracks"][0]["clips"])
        missing[c["id"]] = c["missingAsset"];
    EXPECT_EQ(missing, (std::map<std::string, bool>{{"empty", true}, {"bare", false}, {"other", true},
                                                    {"ok", false}, {"lost", true}, {"m", false}}));
}

TEST_F(ProjectReaderTest, FrozenTrackWhoseFileIsGoneComesBackUnfrozen) {
    const std::string wav = files.file("frozen.wav");
    writeWav(wav, 44100, {sine(440, 44100, 50, 0.5f)}, false);
    json warnings;
    // A frozen track with no frozenPath stays frozen. One whose frozen file is gone comes back
    // unfrozen, with its path cleared, and gives no warning.
    const json out = load(json::parse(R"({"tracks":[
        {"id":"a","frozen":true,"frozenPath":")" + wav + R"("},
        {"id":"b","frozen":true,"frozenPath":")" + files.file("none.wav") + R"("},
        {"id":"c","frozen":true}]})"),
                          &warnings);
    EXPECT_EQ(out["tracks"][0]["frozen"], true);
    EXPECT_EQ(out["tracks"][1]["frozen"], false);
    EXPECT_EQ(out["tracks"][1]["frozenPath"], "");
    EXPECT_EQ(out["tracks"][2]["frozen"], true);
    EXPECT_EQ(warnings, json::array());
}

// Counts how many ids one load draws from the core's serial. The count matters because ids are
// drawn even for elements that keep their own id, and even for a clip that is dropped afterwards.
TEST_F(ProjectReaderTest, SerialsFollowTheReadingOrder) {
    // Fresh ids drawn, each element carrying its own id all the same: proj,
    // marker, master insert (the one without type draws nothing), bus, its
    // insert, automation lane, track, its insert, clip, its cc, its two notes,
    // the clip without filePath (dropped after its draw), the inactive lane's clip.
    constexpr long long kDraws = 14;
    const json doc = json::parse(R"({"schemaVersion":24,
        "markers":[{"id":"m"}], "masterInserts":[{"id":"i0","type":"gain"}, {"id":"skip"}],
        "buses":[{"id":"b","inserts":[{"id":"i1","type":"gain"}]}],
        "automationLanes":[{"id":"l","ownerId":"b"}],
        "tracks":[{"id":"t","inserts":[{"id":"i2","type":"gain"}],
                   "clips":[{"id":"c","kind":"midi","ccs":[{"id":"cc"}],"notes":[{"id":"n1"},{"id":"n2"}]},
                            {"id":"dropped"}],
                   "activeTakeLaneId":"t:lane:1",
                   "takeLanes":[{"id":"t:lane:1"},{"id":"t:lane:2","clips":[{"id":"p","kind":"midi"}]}]}]})");
    // Drawing the probe id uses one serial itself, which is why one is added after each load
    // below.
    const long long before = serialOf(access.newId("x"));
    load(doc);
    // Trace: before is the probe's serial, the load draws 14, and this probe draws the next one,
    // so before + 14 + 1.
    EXPECT_EQ(serialOf(access.newId("x")), before + kDraws + 1);
    // Reading the same document again uses up the same number again.
    load(doc);
    // The second load draws 14 more and the second probe one more, giving before + 28 + 2.
    EXPECT_EQ(serialOf(access.newId("x")), before + 2 * kDraws + 2);
}

// An edit and an extra history entry give the session state, revision and dirtiness that no
// refusal may touch.
TEST_F(ProjectReaderTest, RefusalsNameTheFileAndChangeNothing) {
    std::string code, message;
    runEditRow(core, "addTrack", {{"name", "kept"}}, code, message);
    ASSERT_TRUE(code.empty());
    access.undoStack().push_back(HistoryEntry{"Marker", {}});
    const json before = access.document();
    const std::uint64_t revision = access.revision();

    std::string deep = "{\"schemaVersion\":24,\"tracks\":[],\"x\":";
    // Nesting 100000 levels deep must be refused as corrupt, like any other unreadable text.
    deep += std::string(100000, '[') + std::string(100000, ']') + "}";
    struct Refusal {
        std::string text;
        const char* code;
        std::string message; // "{path}" stands for the file's path
    };
    const std::vector<Refusal> refusals = {
        {R"({"schemaVersion":25,"tracks":[]})", "QNL-SESSION-0002",
         "Project was saved by a newer Quenlar (schema v25 > v24)."},
        {R"({"schemaVersion":4294967320,"tracks":[]})", "QNL-SESSION-0002",
         "Project was saved by a newer Quenlar (schema v4294967320 > v24)."},
        {R"({"schemaVersion":18446744073709551615,"tracks":[]})", "QNL-SESSION-0002",
         "Project was saved by a newer Quenlar (schema v18446744073709551615 > v24)."},
        {R"({"schemaVersion":0,"tracks":[]})", "QNL-SESSION-0003", "Invalid schema version."},
        {R"({"schemaVersion":-4294967272,"tracks":[]})", "QNL-SESSION-0003", "Invalid schema version."},
        {R"({"schemaVersion":24.0,"tracks":[]})", "QNL-SESSION-0003",
         "Project file is corrupt or not a Quenlar project: {path}"},
        {R"({"schemaVersion":1e20,"tracks":[]})", "QNL-SESSION-0003",
         "Project file is corrupt or not a Quenlar project: {path}"},
        {R"({"schemaVersion":24})", "QNL-SESSION-0003", "Project file is corrupt or not a Quenlar project: {path}"},
        {R"({"schemaVersion":24,"tracks":{}})", "QNL-SESSION-0003",
         "Project file is corrupt or not a Quenlar project: {path}"},
        {R"([24])", "QNL-SESSION-0003", "Project file is corrupt or not a Quenlar project: {path}"},
        {"not json", "QNL-SESSION-0003", "Project file is corrupt or not a Quenlar project: {path}"},
        {deep, "QNL-SESSION-0003", "Project file is corrupt or not a Quenlar project: {path}"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.text.substr(0, 60));
        EXPECT_EQ(loadText(r.text), r.code);
        std::string expected = r.message;
        if (const auto at = expected.find("{path}"); at != std::string::npos)
            expected.replace(at, 6, files.file("doc" + std::to_string(fileCount) + ".qnl"));
        EXPECT_EQ(lastMessage, expected);
    }
    code.clear();
    // A missing file and a directory both give QNL-FILE-0001; a path that is not a string is
    // refused before any file is touched.
    runMethod(core, "session.load", {{"path", files.file("absent.qnl")}}, code, message);
    EXPECT_EQ(code, "QNL-FILE-0001");
    EXPECT_EQ(message, "Project file not found: " + files.file("absent.qnl"));
    code.clear();
    runMethod(core, "session.load", {{"path", files.path()}}, code, message); // a directory is no file
    EXPECT_EQ(code, "QNL-FILE-0001");
    code.clear();
    runMethod(core, "session.load", {{"path", 5}}, code, message);
    EXPECT_EQ(code, "QNL-BRIDGE-0004");
    EXPECT_EQ(message, "sessionLoad requires path: string.");

    // After every refusal the document, revision, history and dirty flag are exactly what they
    // were before.
    EXPECT_EQ(access.document(), before);
    EXPECT_EQ(access.revision(), revision);
    EXPECT_EQ(access.undoLabels(), (std::vector<std::string>{"Add track", "Marker"}));
    EXPECT_TRUE(access.dirty());

    // Version 3 reads with today's defaults; the history goes with a load.
    EXPECT_EQ(loadText(R"({"schemaVersion":3,"tracks":[{"id":"old"}]})"), "");
    EXPECT_EQ(access.document()["tracks"][0]["name"], "old");
    EXPECT_TRUE(access.undoStack().empty());
    EXPECT_FALSE(access.dirty());
    EXPECT_EQ(access.revision(), revision + 1);
}

} // namespace
} // namespace quenlar::engine
