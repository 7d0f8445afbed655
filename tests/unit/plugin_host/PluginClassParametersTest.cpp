// The parameter lists kept per plugin class: given only while the plugin
// file is as it was when they were read, kept only when they are lists a load
// gives, and carried through the database file by the plugin host.

#include "engine/plugin_host/PluginClassParameters.h"
#include "engine/plugin_host/PluginHost.h"
#include "tests/unit/plugin_host/PluginTestSupport.h"

namespace quenlar::engine {
namespace {

const ProbeIdentity kRead{"/p/Gain.vst3/Contents/x86_64-linux/Gain.so", 1700000000123, 4096, 0, true};

const json kList = json::parse(R"([{"key":"0","name":"Gain"},{"key":"1","name":"Meter","role":"readOnly"},
    {"key":"3","name":"Program","role":"program"}])");

TEST(PluginClassParameters, AListIsGivenOnlyWhileItsFileIsAsItWasRead) {
    PluginClassParameters kept;
    ASSERT_TRUE(kept.keep("VST3-Gain", kList, kRead));
    ASSERT_NE(kept.find("VST3-Gain", kRead), nullptr);
    EXPECT_EQ(*kept.find("VST3-Gain", kRead), kList);
    EXPECT_EQ(kept.find("VST3-Other", kRead), nullptr);

    struct Case {
        const char* what;
        ProbeIdentity now;
    };
    ProbeIdentity resized = kRead, touched = kRead, moved = kRead, versioned = kRead, unknown = kRead;
    resized.size += 1;
    touched.mtime += 1;
    moved.source = "/p/Gain.vst3/Contents/x86_64-linux/Other.so";
    versioned.version = 2;
    unknown.valid = false;
    for (const Case& c : {Case{"another size", resized}, Case{"another modification time", touched},
                          Case{"another binary", moved}, Case{"another version", versioned},
                          Case{"no identity", unknown}})
        EXPECT_EQ(kept.find("VST3-Gain", c.now), nullptr) << c.what;

    // Read again after the change: the new list replaces the old one.
    const json changed = json::parse(R"([{"key":"0","name":"Gain"}])");
    EXPECT_TRUE(kept.keep("VST3-Gain", changed, resized));
    EXPECT_EQ(kept.find("VST3-Gain", kRead), nullptr);
    EXPECT_EQ(*kept.find("VST3-Gain", resized), changed);
    EXPECT_FALSE(kept.keep("VST3-Gain", changed, resized)) << "nothing changed";
}

TEST(PluginClassParameters, OnlyListsALoadGivesAreKept) {
    const char* const notLists[] = {
        "null", "{}", R"("0")", R"([1])", R"([{"key":"0"}])", R"([{"name":"Gain"}])", R"([{"key":0,"name":"Gain"}])",
        R"([{"key":"0","name":"Gain","role":"setting"}])", R"([{"key":"0","name":"Gain","role":"hidden"}])",
        R"([{"key":"0","name":"Gain","role":"loud"}])", R"([{"key":"0","name":"Gain","role":3}])",
        R"([{"key":"0","name":"Gain","extra":true}])"};
    for (const char* text : notLists) {
        PluginClassParameters kept;
        EXPECT_FALSE(kept.keep("VST3-Gain", json::parse(text), kRead)) << text;
        EXPECT_EQ(kept.find("VST3-Gain", kRead), nullptr) << text;
    }
    PluginClassParameters kept;
    EXPECT_TRUE(kept.keep("VST3-Gain", json::array(), kRead)) << "a plugin with no parameter a request may address";
}

TEST(PluginClassParameters, TheStoredFormReadsBackAndSkipsWhatIsNotWellFormed) {
    PluginClassParameters kept;
    kept.keep("VST3-B", kList, kRead);
    kept.keep("VST3-A", json::array(), ProbeIdentity{"/a.so", 5, 6, 0, true});
    kept.keep("VST3-C", kList, ProbeIdentity{"/c.so", 5, 6, 0, false});
    const json stored = kept.toJson();
    // Valid identities only, in byte order of the identifier.
    EXPECT_EQ(stored, json::parse(R"([
        {"identifier":"VST3-A","mtime":5,"parameters":[],"size":6,"source":"/a.so","version":0},
        {"identifier":"VST3-B","mtime":1700000000123,"parameters":)" + kList.dump() +
                                  R"(,"size":4096,"source":"/p/Gain.vst3/Contents/x86_64-linux/Gain.so","version":0}])"));

    PluginClassParameters read;
    json damaged = stored;
    damaged.push_back(json::parse(R"({"identifier":"VST3-D","parameters":[{"key":"0"}],"mtime":5,"size":6})"));
    damaged.push_back(json::parse(R"({"identifier":"","parameters":[],"mtime":5,"size":6})"));
    damaged.push_back(json::parse(R"({"identifier":7,"parameters":[],"mtime":5,"size":6})"));
    damaged.push_back(json::parse(R"({"identifier":"VST3-E","mtime":5,"size":6})"));
    damaged.push_back("VST3-F");
    read.merge(damaged);
    EXPECT_EQ(read.toJson(), stored);
    EXPECT_EQ(*read.find("VST3-B", kRead), kList);
    PluginClassParameters none;
    none.merge(json::object());
    EXPECT_EQ(none.toJson(), json::array());
}

class PluginHostClassParametersTest : public WithMessageThread {
protected:
    void SetUp() override {
        dir = juce::File::createTempFile("qnl-class-parameters");
        dir.createDirectory();
    }
    void TearDown() override { dir.deleteRecursively(); }
    juce::File dir;
};

TEST_F(PluginHostClassParametersTest, TheDatabaseFileKeepsThemAndAnOlderFileWithoutThemStillReads) {
    const std::string older = dir.getChildFile("older.json").getFullPathName().toStdString();
    ASSERT_TRUE(writeDatabaseFile(older, json::parse(R"({"plugins":[{"name":"Gain","format":"VST3",
        "fileOrIdentifier":"/p/Gain.vst3","uniqueId":11}],"blocked":[],"probeCache":[]})")));
    PluginHost host;
    ASSERT_EQ(host.loadDb(older), DatabaseRead::read);
    EXPECT_EQ(host.list()["plugins"].size(), 1u);
    EXPECT_EQ(host.classParameters().toJson(), json::array());

    {
        const std::lock_guard lock(host.mutex());
        host.classParameters().keep("VST3-Gain", kList, kRead);
        ASSERT_TRUE(host.writeDbLocked());
    }
    PluginHost next;
    ASSERT_EQ(next.loadDb(older), DatabaseRead::read);
    EXPECT_EQ(next.list()["plugins"].size(), 1u);
    ASSERT_NE(next.classParameters().find("VST3-Gain", kRead), nullptr);
    EXPECT_EQ(*next.classParameters().find("VST3-Gain", kRead), kList);
}

} // namespace
} // namespace quenlar::engine
