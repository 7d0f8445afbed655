// The parameter lists kept per plugin class: given only while the plugin
// file is as it was when they were read, kept only when they are lists a load
// gives, and carried through the database file by the plugin host.

#include "engine/plugin_host/PluginClassParameters.h"
#include "engine/plugin_host/PluginHost.h"
#include "engine/plugin_host/PluginScan.h"
#include "tests/unit/plugin_host/PluginTestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace quenlar::engine {
namespace {

// Holds one entry with no role and one each with the roles readOnly and program, the forms the
// keep test further down accepts, so keep takes this as a list a load gives.
const json kList = json::parse(R"([{"key":"0","name":"Gain"},{"key":"1","name":"Meter","role":"readOnly"},
    {"key":"3","name":"Program","role":"program"}])");

// A plugin binary of its own in a temporary folder, measured as a scan measures one.
class PluginClassParametersTest : public ::testing::Test {
protected:
    // createTempFile only picks an unused name, and createDirectory makes it a folder. The binary
    // is written before it is measured, so read carries its real size and modification time.
    void SetUp() override {
        dir = juce::File::createTempFile("qnl-class-parameters");
        dir.createDirectory();
        binary = dir.getChildFile("Gain.so");
        ASSERT_TRUE(binary.replaceWithText("binary"));
        read = sourceIdentityNow(path());
        // Every test of this fixture compares against this identity, so an unmeasurable file stops
        // the test here.
        ASSERT_TRUE(read.valid);
    }
    void TearDown() override { dir.deleteRecursively(); }
    std::string path() const { return binary.getFullPathName().toStdString(); }
    // Sets the binary's modification time to the millisecond.
    bool setMtimeMs(std::int64_t ms) const {
        // The first timespec is the access time, and UTIME_OMIT leaves it as it is. The second is
        // the modification time split into seconds and nanoseconds: for example, 1500 ms gives {1,
        // 500000000}.
        const timespec times[2] = {{0, UTIME_OMIT},
                                   {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000}};
        return ::utimensat(AT_FDCWD, path().c_str(), times, 0) == 0;
    }

    juce::File dir, binary;
    // The identity of the binary as measured at set-up, handed to keep as the state the list was
    // read from.
    ProbeIdentity read;
};

TEST_F(PluginClassParametersTest, AListIsGivenOnlyWhileItsFileIsAsItWasRead) {
    PluginClassParameters kept;
    ASSERT_TRUE(kept.keep("VST3-Gain", kList, read));
    ASSERT_NE(kept.find("VST3-Gain"), nullptr);
    EXPECT_EQ(*kept.find("VST3-Gain"), kList);
    EXPECT_EQ(kept.find("VST3-Other"), nullptr);

    // The same file measured again holds; another size or modification time does not.
    ASSERT_TRUE(binary.replaceWithText("binary!"));
    // "binary!" is seven bytes against the six of "binary", so the size alone no longer matches.
    EXPECT_EQ(kept.find("VST3-Gain"), nullptr) << "another size";
    // "binarz" has the same six bytes as "binary". The modification time is then moved a full five
    // seconds on, so the two measurements cannot fall in the same millisecond.
    ASSERT_TRUE(binary.replaceWithText("binarz"));
    ASSERT_TRUE(setMtimeMs(read.mtime + 5000));
    EXPECT_EQ(sourceIdentityNow(path()).size, read.size);
    EXPECT_EQ(kept.find("VST3-Gain"), nullptr) << "another modification time";
    // The contents are still "binarz", yet find succeeds again. Only size and modification time
    // are compared, never the bytes.
    ASSERT_TRUE(setMtimeMs(read.mtime));
    EXPECT_NE(kept.find("VST3-Gain"), nullptr) << "size and time as they were";
    ASSERT_TRUE(binary.deleteFile());
    EXPECT_EQ(kept.find("VST3-Gain"), nullptr) << "no binary";

    // A copy of the measured identity that differs only in being marked invalid. The list is
    // therefore kept against a file that counts as not measured.
    ProbeIdentity unknown = read;
    unknown.valid = false;
    PluginClassParameters unmeasured;
    unmeasured.keep("VST3-Gain", kList, unknown);
    ASSERT_TRUE(binary.replaceWithText("binary"));
    EXPECT_EQ(unmeasured.find("VST3-Gain"), nullptr) << "read from a file that could not be measured";

    // Read again after a change: the new list replaces the old one.
    const json changed = json::parse(R"([{"key":"0","name":"Gain"}])");
    // The file was just written again, so this measures its new size and time. keep returns true
    // when it stores a list and false when the same list and identity are already there.
    const ProbeIdentity now = sourceIdentityNow(path());
    EXPECT_TRUE(kept.keep("VST3-Gain", changed, now));
    EXPECT_EQ(*kept.find("VST3-Gain"), changed);
    EXPECT_FALSE(kept.keep("VST3-Gain", changed, now)) << "nothing changed";
}

TEST_F(PluginClassParametersTest, OnlyListsALoadGivesAreKept) {
    const char* const notLists[] = {
        "null", "{}", R"("0")", R"([1])", R"([{"key":"0"}])", R"([{"name":"Gain"}])", R"([{"key":0,"name":"Gain"}])",
        R"([{"key":"0","name":"Gain","role":"setting"}])", R"([{"key":"0","name":"Gain","role":"hidden"}])",
        R"([{"key":"0","name":"Gain","role":"loud"}])", R"([{"key":"0","name":"Gain","role":3}])",
        R"([{"key":"0","name":"Gain","extra":true}])"};
    // Each text gets a fresh object, so an earlier accepted list cannot hide a refusal. The cases
    // are: not an array, a non-object entry, a missing or mistyped key or name, a role other than
    // readOnly or program, and an extra member.
    for (const char* text : notLists) {
        PluginClassParameters kept;
        EXPECT_FALSE(kept.keep("VST3-Gain", json::parse(text), read)) << text;
        EXPECT_EQ(kept.find("VST3-Gain"), nullptr) << text;
    }
    PluginClassParameters kept;
    EXPECT_TRUE(kept.keep("VST3-Gain", json::array(), read)) << "a plugin with no parameter a request may address";
}

TEST_F(PluginClassParametersTest, TheStoredFormReadsBackAndSkipsWhatIsNotWellFormed) {
    PluginClassParameters kept;
    kept.keep("VST3-B", kList, read);
    // The ProbeIdentity fields go source, mtime, size, version, valid, as the expected JSON shows:
    // mtime 5, size 6. VST3-A is kept after VST3-B yet written first.
    kept.keep("VST3-A", json::array(), ProbeIdentity{"/a.so", 5, 6, 0, true});
    kept.keep("VST3-C", kList, ProbeIdentity{"/c.so", 5, 6, 0, false});
    const json stored = kept.toJson();
    // Valid identities only, in byte order of the identifier.
    const json expected = json::array(
        {{{"identifier", "VST3-A"}, {"mtime", 5}, {"parameters", json::array()}, {"size", 6}, {"source", "/a.so"},
          {"version", 0}},
         {{"identifier", "VST3-B"}, {"mtime", read.mtime}, {"parameters", kList}, {"size", read.size},
          {"source", path()}, {"version", 0}}});
    EXPECT_EQ(stored, expected);

    PluginClassParameters fromFile;
    json damaged = stored;
    // Each of these is skipped on merge: a list a load would not give, an empty or numeric
    // identifier, a missing parameters member, and a bare string.
    damaged.push_back(json::parse(R"({"identifier":"VST3-D","parameters":[{"key":"0"}],"mtime":5,"size":6})"));
    damaged.push_back(json::parse(R"({"identifier":"","parameters":[],"mtime":5,"size":6})"));
    damaged.push_back(json::parse(R"({"identifier":7,"parameters":[],"mtime":5,"size":6})"));
    damaged.push_back(json::parse(R"({"identifier":"VST3-E","mtime":5,"size":6})"));
    damaged.push_back("VST3-F");
    fromFile.merge(damaged);
    EXPECT_EQ(fromFile.toJson(), stored);
    ASSERT_NE(fromFile.find("VST3-B"), nullptr);
    EXPECT_EQ(*fromFile.find("VST3-B"), kList);
    PluginClassParameters none;
    // merge of an object rather than an array adds nothing.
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

// The older file has no class parameter member, so loading gives an empty set.
TEST_F(PluginHostClassParametersTest, TheDatabaseFileKeepsThemAndAnOlderFileWithoutThemStillReads) {
    const std::string older = dir.getChildFile("older.json").getFullPathName().toStdString();
    ASSERT_TRUE(writeDatabaseFile(older, json::parse(R"({"plugins":[{"name":"Gain","format":"VST3",
        "fileOrIdentifier":"/p/Gain.vst3","uniqueId":11}],"blocked":[],"probeCache":[]})")));
    PluginHost host;
    ASSERT_EQ(host.loadDb(older), DatabaseRead::read);
    EXPECT_EQ(host.list()["plugins"].size(), 1u);
    EXPECT_EQ(host.classParameters().toJson(), json::array());

    const juce::File binary = dir.getChildFile("Gain.so");
    ASSERT_TRUE(binary.replaceWithText("binary"));
    {
        // The host's mutex is held around both the change and the write.
        const std::lock_guard lock(host.mutex());
        host.classParameters().keep("VST3-Gain", kList, sourceIdentityNow(binary.getFullPathName().toStdString()));
        ASSERT_EQ(host.writeDbLocked(), PluginDatabaseFile::Written::yes);
    }
    PluginHost next;
    // The write went to the database the host had loaded. A new host reading that same path finds
    // the original plugin entry kept alongside the new parameter list.
    ASSERT_EQ(next.loadDb(older), DatabaseRead::read);
    EXPECT_EQ(next.list()["plugins"].size(), 1u);
    ASSERT_NE(next.classParameters().find("VST3-Gain"), nullptr);
    EXPECT_EQ(*next.classParameters().find("VST3-Gain"), kList);
}

} // namespace
} // namespace quenlar::engine
