// An offline build notes where each plugin processor came from and which plugin
// records it left out; the offline mixer names the first plugin that stopped
// working, and only among the processors its graph plays.
#include "bridge/ErrorCodes.h"
#include "engine/dsp/IDsp.h"
#include "engine/offline/OfflineMessages.h"
#include "engine/offline/OfflineMixer.h"
#include "engine/offline/PluginWatch.h"
#include "engine/offline/StemGraph.h"
#include "engine/render/GraphSnapshot.h"
#include "engine/snapshot/SnapshotBuilder.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace quenlar::engine;

namespace {

constexpr const char* kCause = "it missed its deadline";

// Passes audio through; after `failAfter` blocks (never when negative) it reports a failure.
class FailingEffect final : public IDsp {
public:
    explicit FailingEffect(int failAfter) : failAfter_(failAfter) {}
    const char* type() const override { return "plugin"; }
    void prepare(double, int) override {}
    void reset() override {}
    bool setParam(const std::string&, float) override { return false; }
    json params() const override { return json::object(); }
    void process(float* const*, int, int) override { ++blocks_; }
    const char* failure() const noexcept override {
        return failAfter_ >= 0 && blocks_ >= failAfter_ ? kCause : nullptr;
    }

private:
    int failAfter_;
    int blocks_ = 0;
};

InsertRecord insert(const std::string& id, const std::string& type) {
    InsertRecord r;
    r.id = id;
    r.type = type;
    return r;
}

// Track "a" (Alpha): a built-in gain, a working plugin, a plugin that fails at
// its third block. Track "b" (Beta): a plugin instrument the build leaves out.
// Bus "x" (Bus X): a plugin left out. Master: a working plugin and one left out.
Session session() {
    Session s;
    s.sampleRate = 48000;
    TrackRecord a;
    a.id = "a";
    a.name = "Alpha";
    a.inserts = {insert("g", "gain"), insert("ok", "plugin:works"), insert("bad", "plugin:fails")};
    TrackRecord b;
    b.id = "b";
    b.name = "Beta";
    b.instrument = "plugin:absent";
    BusRecord x;
    x.id = "x";
    x.name = "Bus X";
    x.inserts = {insert("xi", "plugin:absent")};
    s.tracks = {a, b};
    s.buses = {x};
    s.masterInserts = {insert("m1", "plugin:works"), insert("m2", "plugin:absent")};
    return s;
}

std::shared_ptr<GraphSnapshot> offlineGraph(const Session& s) {
    const ProcessorFactory factory = [](const InsertRecord& record) -> std::shared_ptr<IDsp> {
        if (record.type == "plugin:works" || record.type == "gain")
            return std::make_shared<FailingEffect>(-1);
        if (record.type == "plugin:fails")
            return std::make_shared<FailingEffect>(3);
        return nullptr;
    };
    return buildSnapshot(s, factory, SnapshotOptions{});
}

// The left-out entries as "owner/ownerId/insertId".
std::vector<std::string> keys(const json& leftOut) {
    std::vector<std::string> out;
    for (const json& e : leftOut)
        out.push_back(e["owner"].get<std::string>() + "/" + e["ownerId"].get<std::string>() + "/" +
                      e["insertId"].get<std::string>());
    return out;
}

TEST(PluginWatch, AnOfflineBuildNotesEveryPluginRecordAndWhatItLeftOut) {
    const Session s = session();
    const auto graph = offlineGraph(s);
    ASSERT_TRUE(graph->plugins);
    std::vector<std::string> made;
    for (const PluginOrigin& o : graph->plugins->made) {
        made.push_back(o.ownerKind + "/" + o.ownerId + "/" + o.insertId);
        EXPECT_NE(o.processor, nullptr);
    }
    // Built-in processors are no plugins.
    EXPECT_EQ(made, (std::vector<std::string>{"master/master/m1", "track/a/ok", "track/a/bad"}));
    const json leftOut = leftOutPlugins(*graph);
    EXPECT_EQ(keys(leftOut), (std::vector<std::string>{"bus/x/xi", "master/master/m2", "track/b/b"}));
    EXPECT_EQ(leftOut[2]["instrument"], true);
    EXPECT_EQ(leftOut[2]["name"], "Beta");
    EXPECT_EQ(leftOut[2]["type"], "plugin:absent");
    EXPECT_EQ(leftOut[0]["name"], "Bus X");
    EXPECT_FALSE(leftOut[1].contains("name"));
    EXPECT_EQ(keys(leftOutPlugins(*graph, false)), (std::vector<std::string>{"bus/x/xi", "track/b/b"}));

    // A live build notes nothing.
    LiveGraphState live;
    SnapshotOptions options;
    options.live = &live;
    EXPECT_FALSE(buildSnapshot(s, [](const InsertRecord&) { return nullptr; }, options)->plugins);
}

TEST(PluginWatch, TheMixerNamesTheFirstPluginThatFailedAfterItsBlock) {
    const auto graph = offlineGraph(session());
    OfflineMixer mixer(graph, 64, nullptr);
    float left[64], right[64];
    // The failing plugin works for three blocks and fails in the fourth check.
    for (int block = 0; block < 3; ++block) {
        EXPECT_EQ(mixer.failedPlugin(), nullptr) << block;
        mixer.mix(block * 64, 64, left, right);
    }
    const PluginOrigin* failed = mixer.failedPlugin();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->insertId, "bad");
    EXPECT_EQ(failed->ownerName, "Alpha");

    std::string code, message;
    refuseFailedPlugin(*failed, code, message);
    EXPECT_EQ(code, "QNL-PLUGIN-0004");
    EXPECT_EQ(message, std::string(offline_msg::kPluginFailedPrefix) + "track \"Alpha\" (a), insert bad (plugin:fails): " +
                           kCause + offline_msg::kPluginFailedSuffix);
}

TEST(PluginWatch, OnlyTheProcessorsAGraphPlaysAreWatched) {
    // Two stems of one build: the failing plugin is on track a, so only a's stem sees it.
    const auto full = offlineGraph(session());
    struct Case {
        const char* stem;
        bool fails;
        std::vector<std::string> leftOut;
    };
    for (const Case& c : {Case{"a", true, {"bus/x/xi", "master/master/m2"}},
                          Case{"b", false, {"bus/x/xi", "master/master/m2", "track/b/b"}}}) {
        const auto stem = stemGraph(*full, c.stem);
        OfflineMixer mixer(stem, 64, nullptr);
        float left[64], right[64];
        for (int block = 0; block < 5; ++block)
            mixer.mix(block * 64, 64, left, right);
        EXPECT_EQ(mixer.failedPlugin() != nullptr, c.fails) << c.stem;
        EXPECT_EQ(keys(leftOutPlugins(*stem)), c.leftOut) << c.stem;
    }
}

} // namespace
