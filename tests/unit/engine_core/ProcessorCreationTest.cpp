// Turning insert and instrument records into prepared processors: built-in
// types from the factory, plugin types from the plugin host, the failure
// texts, and records without a processor left out of the graph.

#include "tests/support/EngineCoreTestAccess.h"

#include "engine/dsp/DspBase.h"
#include "engine/dsp/DspFactory.h"
#include "engine/plugin_host/PluginDescription.h"
#include "engine/plugin_host/PluginHost.h"
#include "engine/render/GraphSnapshot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <fstream>

namespace quenlar::engine {
namespace {

InsertRecord record(const std::string& id, const std::string& type) {
    InsertRecord r;
    r.id = id;
    r.type = type;
    return r;
}

// A plugin host whose database knows one plugin, an Audio Unit, which cannot
// be loaded on this platform.
const char* const kKnownEntry = R"({"name":"Known","format":"AudioUnit","fileOrIdentifier":"AudioUnit:Known",
    "uniqueId":7})";

std::string knownType() {
    return "plugin:" + describedPluginFromJson(json::parse(kKnownEntry)).createIdentifierString().toStdString();
}

struct HostWithDatabase {
    PluginHost host;
    HostWithDatabase() {
        const auto path = std::filesystem::temp_directory_path() /
                          ("quenlar-creation-db-" + std::to_string(::getpid()) + ".json");
        std::ofstream(path) << R"({"plugins":[)" << kKnownEntry << R"(],"blocked":[]})";
        host.loadDb(path.string());
        std::filesystem::remove(path);
    }
};

TEST(ProcessorCreation, FailuresLeaveNoProcessorAndExplainWhy) {
    HostWithDatabase hosted;
    EngineCore withHost(&hosted.host);
    EngineCore withoutHost(nullptr);
    struct Case {
        EngineCore* core;
        std::string type;
        std::string error;
    };
    const Case cases[] = {
        {&withHost, "plugin", "Unknown processor type: plugin"},
        {&withHost, "", "Unknown processor type: "},
        {&withHost, "Gain", "Unknown processor type: Gain"},
        {&withHost, "gain ", "Unknown processor type: gain "},
        // The identifier, even an empty one, goes to the plugin host.
        {&withHost, "plugin:com.example.Missing", "Plugin not in database (run plugins.scan): com.example.Missing"},
        {&withHost, "plugin:", "Plugin not in database (run plugins.scan): "},
        // Known to the database, but its format cannot load it here.
        {&withHost, knownType(), "Plugin failed to load: Audio Unit plugins cannot be loaded on this platform."},
        {&withoutHost, knownType(), "Plugin hosting unavailable in this build."},
        {&withoutHost, "nope", "Unknown processor type: nope"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        EngineCoreTestAccess access(*c.core);
        std::string error;
        EXPECT_EQ(access.createInstanceForRecord(record("insert-1", c.type), error), nullptr);
        EXPECT_EQ(error, c.error);
    }
}

TEST(ProcessorCreation, BuiltInsArePreparedAtTheSessionRateAndKeepTheirDefaults) {
    EngineCore core(nullptr);
    EngineCoreTestAccess access(core);
    access.sampleRate() = 96000.0;
    for (const char* type : kBuiltInDspTypes) {
        SCOPED_TRACE(type);
        InsertRecord r = record("insert-1", type);
        // Bypass, parameters and a stored state are the caller's business (and the
        // state only a plugin's): none of them reaches the new processor.
        r.bypassed = true;
        r.params = json{{"gainDb", -12.0}, {"mix", 0.0}, {"samples", 64.0}};
        r.stateBlob = "12.AbCdEf";
        std::string error;
        const std::shared_ptr<IDsp> dsp = access.createInstanceForRecord(r, error);
        ASSERT_NE(dsp, nullptr);
        EXPECT_TRUE(error.empty());
        EXPECT_STREQ(dsp->type(), type);
        EXPECT_EQ(static_cast<DspBase&>(*dsp).currentSampleRate(), 96000.0);
        EXPECT_EQ(dsp->params(), createDsp(type)->params());
        EXPECT_FALSE(dsp->bypassed.load());
    }
}

TEST(ProcessorCreation, APreparedProcessorRunsAtOnce) {
    // "latency" does nothing until prepare has sized its delay lines.
    EngineCore core(nullptr);
    EngineCoreTestAccess access(core);
    std::string error;
    const std::shared_ptr<IDsp> dsp = access.createInstanceForRecord(record("insert-1", "latency"), error);
    ASSERT_NE(dsp, nullptr);
    dsp->setParam("samples", 100.0f);
    std::vector<float> left(256, 0.0f), right(256, 0.0f);
    left[0] = 1.0f;
    float* channels[2] = {left.data(), right.data()};
    dsp->process(channels, 2, 256);
    EXPECT_EQ(left[0], 0.0f);
    EXPECT_EQ(left[100], 1.0f);
}

// Sets an environment variable for one test.
struct ScopedEnv {
    ScopedEnv(const char* name, const char* value) : name(name) { ::setenv(name, value, 1); }
    ~ScopedEnv() { ::unsetenv(name); }
    const char* name;
};

TEST(ProcessorCreation, RecordsWithoutAProcessorStayInTheSessionAndOutOfTheGraph) {
    // Plugins made inside the build, as without background loading.
    ScopedEnv syncLoads("QUENLAR_PLUGIN_ASYNC_LOAD", "0");
    HostWithDatabase hosted;
    EngineCore core(&hosted.host);
    EngineCoreTestAccess access(core);
    access.sampleRate() = 48000.0;

    TrackRecord track;
    track.id = "track-1";
    track.instrument = "synth";
    track.instrumentParams = json{{"gainDb", 0.0}, {"releaseMs", 300.0}};
    InsertRecord gain = record("insert-gain", "gain");
    gain.params = json{{"gainDb", -6.0}};
    gain.bypassed = true;
    track.inserts = {gain, record("insert-unknown", "nope"), record("insert-plugin", "plugin:com.example.Known")};
    access.tracks().push_back(track);

    for (bool fresh : {false, true}) {
        SCOPED_TRACE(fresh ? "fresh" : "live");
        const std::shared_ptr<GraphSnapshot> graph = access.build(fresh);
        ASSERT_EQ(graph->tracks.size(), 1u);
        const RenderTrack& rendered = graph->tracks[0];
        ASSERT_EQ(rendered.inserts.size(), 1u);
        EXPECT_STREQ(rendered.inserts[0]->type(), "gain");
        EXPECT_EQ(rendered.inserts[0]->params()["gainDb"], -6.0);
        EXPECT_TRUE(rendered.inserts[0]->bypassed.load());
        ASSERT_NE(rendered.instrument, nullptr);
        EXPECT_STREQ(rendered.instrument->type(), "synth");
        EXPECT_EQ(rendered.instrument->params()["releaseMs"], 300.0);
        EXPECT_EQ(static_cast<DspBase&>(*rendered.instrument).currentSampleRate(), 48000.0);
        // Offline jobs get processors of their own; live graphs share the live ones.
        const bool shared = access.liveInstances().at("track-1:instrument") == rendered.instrument;
        EXPECT_EQ(shared, !fresh);
    }

    // The live build marked the two records missing; they stay in the session.
    const auto& inserts = access.tracks()[0].inserts;
    ASSERT_EQ(inserts.size(), 3u);
    EXPECT_FALSE(inserts[0].missing);
    EXPECT_TRUE(inserts[1].missing);
    EXPECT_TRUE(inserts[2].missing);
    EXPECT_EQ(access.state()["tracks"][0]["inserts"].size(), 3u);
    EXPECT_FALSE(access.liveInstances().contains("insert-unknown"));
}

TEST(BackgroundLoads, TwoBuildsQueueOneLoadWhoseFailureMarksTheInsertMissing) {
    HostWithDatabase hosted;
    EngineCore core(&hosted.host);
    EngineCoreTestAccess access(core);
    TrackRecord track;
    track.id = "track-1";
    track.inserts = {record("insert-gone", "plugin:com.example.Gone")};
    access.tracks().push_back(track);

    for (int build = 0; build < 2; ++build) {
        const std::shared_ptr<GraphSnapshot> graph = access.build(false);
        EXPECT_TRUE(graph->tracks[0].inserts.empty());
    }
    EXPECT_EQ(access.pendingPluginLoads(), std::set<std::string>{"insert-gone"});
    // One job for the key, grouped alone: the database does not describe it.
    EXPECT_EQ(access.pluginLoads().pendingPerGroup, (std::map<std::string, int>{{"id:com.example.Gone", 1}}));
    EXPECT_FALSE(access.tracks()[0].inserts[0].missing);

    const std::uint64_t revision = access.revision();
    for (int turn = 0; turn < 1000 && !access.pendingPluginLoads().empty(); ++turn) {
        core.followPlugins();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(access.pendingPluginLoads().empty());
    const InsertRecord& adopted = access.tracks()[0].inserts[0];
    EXPECT_TRUE(adopted.missing);
    EXPECT_EQ(adopted.loadError, "Plugin not in database (run plugins.scan): com.example.Gone");
    EXPECT_EQ(access.revision(), revision + 1);
    // The missing mark is no edit of the project: the session stays as clean as it was.
    EXPECT_FALSE(access.dirty());
    // A failed load is not queued again by later graphs.
    access.build(false);
    EXPECT_TRUE(access.pendingPluginLoads().empty());
}

TEST(BackgroundLoads, SettingsReadFromTheEnvironment) {
    const struct {
        const char* text;
        int threads;
    } threads[] = {{nullptr, 4}, {"0", 1}, {"1", 1}, {"2", 2}, {"7 loaders", 7}, {"16", 16}, {"64", 16},
                   {"-3", 1}, {"many", 1}, {"", 1}};
    for (const auto& c : threads)
        EXPECT_EQ(pluginLoaderThreadCount(c.text), c.threads) << (c.text ? c.text : "unset");

    const struct {
        const char* value;
        bool async;
    } modes[] = {{nullptr, true}, {"0", false}, {"1", true}, {"00", true}, {"false", true}, {"", true}};
    for (const auto& c : modes) {
        if (c.value == nullptr)
            ::unsetenv("QUENLAR_PLUGIN_ASYNC_LOAD");
        else
            ::setenv("QUENLAR_PLUGIN_ASYNC_LOAD", c.value, 1);
        EXPECT_EQ(asyncPluginLoadsEnabled(), c.async) << (c.value ? c.value : "unset");
    }
    ::unsetenv("QUENLAR_PLUGIN_ASYNC_LOAD");
}

} // namespace
} // namespace quenlar::engine
