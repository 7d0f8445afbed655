// The plugin database file: its exact text, reading hand-made and damaged
// files into the plugin host, the block list and probe cache readers, the
// scan journal, the writes every engine makes through the shared lock, and a
// write that fails.

#include "engine/plugin_host/DatabaseWriter.h"
#include "engine/plugin_host/PluginCatalogue.h"
#include "engine/plugin_host/PluginDatabase.h"
#include "engine/plugin_host/PluginHost.h"
#include "engine/plugin_host/ScanJournal.h"
#include "tests/unit/plugin_host/PluginTestSupport.h"

#include <algorithm>
#include <atomic>
#include <numeric>
#include <set>
#include <thread>
#include <cstdio>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

namespace quenlar::engine {
namespace {

class PluginDatabaseTest : public WithMessageThread {
protected:
    void SetUp() override {
        dir = juce::File::createTempFile("qnl-plugin-db");
        dir.createDirectory();
    }
    void TearDown() override { dir.deleteRecursively(); }

    std::string write(const std::string& name, const std::string& text) const {
        const juce::File f = dir.getChildFile(name);
        f.replaceWithText(juce::String::fromUTF8(text.data(), static_cast<int>(text.size())), false, false, nullptr);
        return f.getFullPathName().toStdString();
    }

    juce::File dir;
};

const char* const kGainEntry = R"({"name":"Gain","format":"VST3","fileOrIdentifier":"/p/Gain.vst3",
    "manufacturer":"Acme","category":"Fx","version":"1.0","isInstrument":false,"numInputs":2,
    "numOutputs":2,"uniqueId":11,"deprecatedUid":0})";

TEST_F(PluginDatabaseTest, TheFileIsIndentedJsonWithCrLfLineEndsAndNoFinalLineEnd) {
    json doc{{"plugins", json::array({json{{"name", "Gr\xc3\xbcn"}, {"uniqueId", 3}}})},
             {"blacklist", json::array({"/b.vst3"})},
             {"blocked", blockedToJson({BlockedPlugin{"/b.vst3", "VST3", "B", "timeout", 2}})},
             {"probeCache", json::array()}};
    const std::string path = dir.getChildFile("sub/dir/plugins.json").getFullPathName().toStdString();
    ASSERT_TRUE(writeDatabaseFile(path, doc));
    const juce::MemoryBlock bytes = [&] {
        juce::MemoryBlock b;
        juce::File(path).loadFileAsData(b);
        return b;
    }();
    const std::string text(static_cast<const char*>(bytes.getData()), bytes.getSize());
    const std::string expected =
        "{\r\n"
        "  \"blacklist\": [\r\n"
        "    \"/b.vst3\"\r\n"
        "  ],\r\n"
        "  \"blocked\": [\r\n"
        "    {\r\n"
        "      \"attempts\": 2,\r\n"
        "      \"format\": \"VST3\",\r\n"
        "      \"name\": \"B\",\r\n"
        "      \"path\": \"/b.vst3\",\r\n"
        "      \"reason\": \"timeout\"\r\n"
        "    }\r\n"
        "  ],\r\n"
        "  \"plugins\": [\r\n"
        "    {\r\n"
        "      \"name\": \"Gr\xc3\xbcn\",\r\n"
        "      \"uniqueId\": 3\r\n"
        "    }\r\n"
        "  ],\r\n"
        "  \"probeCache\": []\r\n"
        "}";
    EXPECT_EQ(text, expected);
    // Invalid UTF-8 is replaced, not thrown on.
    EXPECT_EQ(databaseText(json{{"name", "x\xff"}}), "{\r\n  \"name\": \"x\xef\xbf\xbd\"\r\n}");
}

TEST_F(PluginDatabaseTest, AFailedWriteIsLogged) {
    const std::string blocker = write("file", "not a directory");
    // Capture standard error around the write.
    std::fflush(stderr);
    const std::string logPath = dir.getChildFile("stderr.txt").getFullPathName().toStdString();
    const int saved = ::dup(2);
    const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 2);
    const bool ok = writeDatabaseFile(blocker + "/plugins.json", json::object());
    ::dup2(saved, 2);
    ::close(fd);
    ::close(saved);
    EXPECT_FALSE(ok);
    const json line = json::parse(juce::File(logPath).loadFileAsString().toStdString());
    EXPECT_EQ(line["component"], "engine.plugins");
    EXPECT_EQ(line["level"], "error");
    EXPECT_NE(line["msg"].get<std::string>().find(blocker + "/plugins.json"), std::string::npos);
}

TEST_F(PluginDatabaseTest, ReadingHandMadeAndDamagedFiles) {
    struct Case {
        const char* label;
        std::string text;
        std::vector<std::string> names;   // listed plugins
        std::vector<std::string> blocked; // "path reason attempts"
        std::size_t probes;
    } cases[] = {
        {"everything", std::string(R"({"plugins":[)") + kGainEntry + R"(],"blocked":[{"path":"/x.vst3","format":"VST3",
            "name":"X","reason":"timeout","attempts":3}],"probeCache":[{"path":"/p/Gain.vst3","source":"/p/Gain.so",
            "mtime":5,"size":6,"version":0}]})",
         {"Gain"}, {"/x.vst3 timeout 3"}, 1},
        {"an empty blocked wins over blacklist", R"({"blocked":[],"blacklist":["/old.vst3"]})", {}, {}, 0},
        {"blacklist read without blocked", R"({"blacklist":["/a.vst3",{"path":"/b.vst3","reason":"timeout"},7]})",
         {}, {"/a.vst3 crash 1", "/b.vst3 timeout 1"}, 0},
        {"entries without a path are dropped",
         R"({"blocked":[{"reason":"timeout"},{"path":""},"",{"path":"/c.vst3","attempts":"two"}]})", {},
         {"/c.vst3 crash 1"}, 0},
        {"probe cache: empty path dropped, later duplicate wins",
         R"({"probeCache":[{"path":"","size":1},{"path":"/d","size":1},{"path":"/d","size":2},"x"]})", {}, {}, 1},
        {"mistyped members", R"({"plugins":[5,"x",{"name":7}],"blocked":{"path":"/e"},"probeCache":"none"})",
         {""}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        PluginHost host;
        ASSERT_NO_THROW(host.loadDb(write("db.json", c.text)));
        const json listed = host.list();
        std::vector<std::string> names, blocked;
        for (const json& p : listed["plugins"])
            names.push_back(p["name"]);
        for (const json& b : listed["blocked"])
            blocked.push_back(b["path"].get<std::string>() + " " + b["reason"].get<std::string>() + " " +
                              std::to_string(b["attempts"].get<int>()));
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(blocked, c.blocked);
        EXPECT_EQ(listed["blacklist"].size(), c.blocked.size());
        EXPECT_EQ(host.probes().size(), c.probes);
    }
    // The later of two entries for one path is kept.
    const ProbeCache cache = probeCacheFromJson(json::parse(R"([{"path":"/d","size":1},{"path":"/d","size":2}])"));
    EXPECT_EQ(cache.at("/d").size, 2);
}

TEST_F(PluginDatabaseTest, UnreadableFilesKeepWhatTheHostHeld) {
    PluginHost host;
    host.loadDb(write("good.json", std::string(R"({"plugins":[)") + kGainEntry + R"(],"blocked":["/x.vst3"]})"));
    const json before = host.list();
    for (const std::string& text : std::vector<std::string>{"", "{not json", "[1,2]", "\"text\"", std::string(600, '[')}) {
        host.loadDb(write("bad" + std::to_string(text.size()) + ".json", text));
        EXPECT_EQ(host.list(), before) << text.substr(0, 20);
    }
    host.loadDb(dir.getChildFile("missing.json").getFullPathName().toStdString());
    EXPECT_EQ(host.list(), before);
    EXPECT_EQ(host.list()["plugins"].size(), 1u);
}

TEST_F(PluginDatabaseTest, TheCurrentPathIsNotReadAgainAndPluginsMerge) {
    const std::string a = write("a.json", std::string(R"({"plugins":[)") + kGainEntry + R"(],"blocked":["/a"]})");
    const std::string b = write("b.json", R"({"plugins":[{"name":"Other","format":"VST3","fileOrIdentifier":"/o",
        "uniqueId":12}],"blocked":["/b"]})");
    PluginHost host;
    host.loadDb(a);
    write("a.json", R"({"plugins":[],"blocked":["/changed"]})");
    host.loadDb(a); // the same path again: not read
    EXPECT_EQ(host.list()["blacklist"], json::array({"/a"}));
    host.loadDb(b);
    host.loadDb(a); // another path in between: read again
    EXPECT_EQ(host.list()["blacklist"], json::array({"/changed"}));
    // Plugins of every database read stay known.
    EXPECT_EQ(host.list()["plugins"].size(), 2u);
    host.loadDb("");
    EXPECT_EQ(host.databasePath(), a);
}

TEST_F(PluginDatabaseTest, OnlyValidProbeIdentitiesAreWritten) {
    ProbeCache cache{{"/b", ProbeIdentity{"/b/x.so", 10, 20, 0, true}},
                     {"/a", ProbeIdentity{"/a/x.so", 1, 2, 0, false}},
                     {"AudioUnit:x", ProbeIdentity{"AudioUnit:x", 0, 0, 4294967295u, true}}};
    const json written = probeCacheToJson(cache);
    // In byte order of the key: "/" sorts before "A".
    EXPECT_EQ(written, json::parse(R"([{"mtime":10,"path":"/b","size":20,"source":"/b/x.so","version":0},
        {"mtime":0,"path":"AudioUnit:x","size":0,"source":"AudioUnit:x","version":4294967295}])"));
    EXPECT_EQ(probeCacheFromJson(written).at("AudioUnit:x").version, 4294967295u);
}

TEST_F(PluginDatabaseTest, AJournalIsNamedForItsDatabaseAndItsEngineAloneAmongLiveEngines) {
    const std::string db = dir.getChildFile("plugins.json").getFullPathName().toStdString();
    const juce::File journalFile(ScanJournal::pathFor(db, "123-00ff"));
    EXPECT_EQ(journalFile.getFileName(), "plugins.json.123-00ff.scan-journal");
    EXPECT_EQ(journalFile.getParentDirectory(), dir);
    EXPECT_EQ(ScanJournal::pathFor("", "123"), "");
    const std::pair<const char*, bool> names[] = {
        {"plugins.json.1.scan-journal", true},          {"plugins.json.4194304-0123456789abcdef.scan-journal", true},
        {"plugins.json..scan-journal", false},          {"plugins.json.12a.scan-journal", false},
        {"plugins.json.1-.scan-journal", false},        {"plugins.json.-ab.scan-journal", false},
        {"plugins.json.1-0A.scan-journal", false},      {"plugins.json.1-ab-cd.scan-journal", false},
        {"other.json.1.scan-journal", false},           {"plugins.json.1.scan-journal.tmp-1", false},
        {"xplugins.json.1.scan-journal", false},        {"plugins.json.1.scan-journa", false},
        {"plugins.json.1-000000000000000000000000000000000.scan-journal", false},
        {"plugins.json.12345678901234567890.scan-journal", false}, {"plugin-scan.journal", false}};
    for (const auto& [name, taken] : names)
        EXPECT_EQ(ScanJournal::isJournalName(name, "plugins.json"), taken) << name;

    // Two engines with one process id (other pid namespaces; here two in one
    // process) write journals of their own, and neither removes the other's.
    ScanJournal first(db);
    ScanJournal second(db);
    first.probing("/a.vst3");
    second.probing("/b.vst3");
    const juce::File firstFile(first.path());
    const juce::File secondFile(second.path());
    ASSERT_NE(firstFile, secondFile);
    EXPECT_TRUE(ScanJournal::isJournalName(firstFile.getFileName().toStdString(), "plugins.json"));
    EXPECT_EQ(firstFile.loadFileAsString(), "/a.vst3");
    EXPECT_EQ(secondFile.loadFileAsString(), "/b.vst3");
    first.probed("/a.vst3");
    EXPECT_FALSE(firstFile.exists());
    EXPECT_EQ(secondFile.loadFileAsString(), "/b.vst3");
}

TEST_F(PluginDatabaseTest, AJournalLeftByAGoneEngineBlocksTheFoundFilesItNamesUntilADatabaseHoldsThem) {
    const std::string db = dir.getChildFile("plugins.json").getFullPathName().toStdString();
    const juce::File gone(ScanJournal::pathFor(db, "999999999"));
    const juce::File otherDb(ScanJournal::pathFor(dir.getChildFile("other.json").getFullPathName().toStdString(), "7"));
    const std::set<std::string> found{"/crashed.vst3", "/first.vst3", "/second.vst3", "/known.vst3", "/probing.vst3"};
    const std::string longLine = "/" + std::string(ScanJournal::kMaxLineBytes, 'x');
    const std::string goneFile = dir.getChildFile("removed.vst3").getFullPathName().toStdString();

    struct Case {
        std::string content;
        std::vector<std::string> added;   // blocked, in order, after the entry already there
        std::vector<std::string> carried; // not found here, kept named
    } cases[] = {{"  /crashed.vst3\n", {"/crashed.vst3"}, {}},
                 {"/known.vst3", {}, {}},
                 {"", {}, {}},
                 {" \r\n", {}, {}},
                 // Files no format finds here (another engine's folders) are
                 // not blocked but carried; what names no file, or a file gone
                 // from a folder that is there, is not.
                 {"/etc/passwd\n/elsewhere/x.vst3\n" + longLine + "\n../x.vst3\n/a/../b.vst3\n" + goneFile +
                      "\n/crashed.vst3",
                  {"/crashed.vst3"},
                  {"/etc/passwd", "/elsewhere/x.vst3"}},
                 {"/first.vst3\n/known.vst3\r\n\n  /second.vst3 ", {"/first.vst3", "/second.vst3"}, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        std::vector<BlockedPlugin> blocked{BlockedPlugin{"/known.vst3", "VST3", "K", "timeout", 2}};
        gone.replaceWithText(c.content, false, false, nullptr);
        otherDb.replaceWithText("/crashed.vst3", false, false, nullptr);
        ScanJournal journal(db);
        journal.adopt(blocked, found);
        ASSERT_EQ(blocked.size(), 1 + c.added.size());
        for (std::size_t k = 0; k < c.added.size(); ++k) {
            EXPECT_EQ(blocked[1 + k].path, c.added[k]);
            EXPECT_EQ(blocked[1 + k].reason, "crash");
            EXPECT_EQ(blocked[1 + k].format, "");
            EXPECT_EQ(blocked[1 + k].attempts, 1);
        }
        EXPECT_EQ(journal.carried(), c.carried);
        // The gone engine's journal is taken; another database's is not.
        EXPECT_FALSE(gone.exists());
        EXPECT_TRUE(otherDb.exists());
        const juce::File own(journal.path());
        EXPECT_EQ(own.exists(), !journal.kept().empty() || !c.carried.empty());
        // Kept until a database holds the blocks: a probe that ends this
        // engine too leaves a journal naming the earlier ones and itself.
        journal.probing("/probing.vst3");
        std::string keptBefore;
        for (const std::string& k : journal.kept())
            keptBefore += k + "\n";
        for (const std::string& k : c.carried)
            keptBefore += k + "\n";
        EXPECT_EQ(juce::File(journal.path()).loadFileAsString().toStdString(), keptBefore + "/probing.vst3");
        journal.probed("/probing.vst3");
        // A database that holds the blocks, and the first carried file's: only the other carried ones stay.
        std::vector<BlockedPlugin> held = blocked;
        if (!c.carried.empty())
            held.push_back(BlockedPlugin{c.carried[0], "", "", "crash", 1});
        journal.settled(held);
        EXPECT_EQ(journal.carried().size(), c.carried.empty() ? 0u : c.carried.size() - 1);
        EXPECT_EQ(journal.path().empty(), journal.carried().empty());
        for (const juce::File& left : dir.findChildFiles(juce::File::findFiles, false, "plugins.json.*"))
            left.deleteFile();
    }
}

TEST_F(PluginDatabaseTest, AFileNoFolderOfThisScanHoldsIsCarriedUntilAScanThatFindsItBlocksIt) {
    const std::string db = dir.getChildFile("plugins.json").getFullPathName().toStdString();
    juce::File(ScanJournal::pathFor(db, "999999999")).replaceWithText("/elsewhere/x.vst3\n/here/a.vst3", false, false, nullptr);
    std::vector<BlockedPlugin> blocked;
    {
        // A scan of other folders: nothing blocked, the file carried past its database write.
        ScanJournal other(db);
        other.adopt(blocked, {"/here/a.vst3"});
        ASSERT_EQ(blocked.size(), 1u);
        other.settled(blocked);
        EXPECT_EQ(juce::File(other.path()).loadFileAsString(), "/elsewhere/x.vst3\n");
    }
    // Once that scan is done, a scan that finds the file takes the journal and blocks it.
    blocked.clear();
    ScanJournal finder(db);
    finder.adopt(blocked, {"/elsewhere/x.vst3"});
    ASSERT_EQ(blocked.size(), 1u);
    EXPECT_EQ(blocked[0].path, "/elsewhere/x.vst3");
    finder.settled(blocked);
    EXPECT_TRUE(dir.findChildFiles(juce::File::findFiles, false, "*.scan-journal").isEmpty());

    // More files than a journal carries: the journal is read, what it blocks
    // is blocked, the last line too, and it stays for a later scan.
    std::string many;
    for (std::size_t k = 0; k <= ScanJournal::kMaxCarried; ++k)
        many += "/elsewhere/" + std::to_string(k) + ".vst3\n";
    const juce::File full(ScanJournal::pathFor(db, "999999997"));
    full.replaceWithText(many + "/here/a.vst3", false, false, nullptr);
    blocked.clear();
    ScanJournal crowded(db);
    crowded.adopt(blocked, {"/here/a.vst3"});
    ASSERT_EQ(blocked.size(), 1u);
    EXPECT_EQ(blocked[0].path, "/here/a.vst3");
    EXPECT_EQ(crowded.carried().size(), ScanJournal::kMaxCarried);
    EXPECT_TRUE(full.existsAsFile());
}

TEST_F(PluginDatabaseTest, ALiveEnginesJournalIsReadAndLeftAlone) {
    const std::string db = dir.getChildFile("plugins.json").getFullPathName().toStdString();
    const std::set<std::string> found{"/a.vst3", "/b.vst3"};
    // A live engine took over a gone engine's journal naming /a.vst3 and now probes /b.vst3.
    juce::File(ScanJournal::pathFor(db, "999999999")).replaceWithText("/a.vst3", false, false, nullptr);
    ScanJournal live(db);
    std::vector<BlockedPlugin> none;
    live.adopt(none, found);
    live.probing("/b.vst3");
    const juce::File liveFile(live.path());
    ASSERT_EQ(liveFile.loadFileAsString(), "/a.vst3\n/b.vst3");
    // Another engine's scan blocks what ended the gone engine, not the probe in progress.
    std::vector<BlockedPlugin> blocked;
    {
        ScanJournal second(db);
        second.adopt(blocked, found);
        ASSERT_EQ(blocked.size(), 1u);
        EXPECT_EQ(blocked[0].path, "/a.vst3");
        EXPECT_EQ(second.kept(), std::vector<std::string>{"/a.vst3"});
        EXPECT_EQ(liveFile.loadFileAsString(), "/a.vst3\n/b.vst3");
        second.settled(blocked);
    }
    // Once the live one's engine is gone (its lock with it), its journal is taken, the probe in progress too.
    const juce::File left = dir.getChildFile("plugins.json.999999998.scan-journal");
    ASSERT_TRUE(liveFile.copyFileTo(left));
    blocked.clear();
    ScanJournal third(db);
    third.adopt(blocked, found);
    ASSERT_EQ(blocked.size(), 2u);
    EXPECT_EQ(blocked[1].path, "/b.vst3");
    EXPECT_FALSE(left.exists());
    EXPECT_TRUE(liveFile.exists());
}

TEST_F(PluginDatabaseTest, EntriesNamedLikeJournalsThatAreNoFilesDoNotCrowdOutARealOne) {
    const std::string db = dir.getChildFile("plugins.json").getFullPathName().toStdString();
    // Folders and FIFOs that sort before the real journal, more than a scan reads.
    for (std::size_t k = 0; k < ScanJournal::kMaxJournals; ++k) {
        const std::string folder = ScanJournal::pathFor(db, "0" + std::to_string(2 * k));
        const std::string fifo = ScanJournal::pathFor(db, "0" + std::to_string(2 * k + 1));
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    }
    const juce::File real(ScanJournal::pathFor(db, "9"));
    real.replaceWithText("/a.vst3", false, false, nullptr);
    std::vector<BlockedPlugin> blocked;
    ScanJournal journal(db);
    journal.adopt(blocked, {"/a.vst3"});
    ASSERT_EQ(blocked.size(), 1u);
    EXPECT_EQ(blocked[0].path, "/a.vst3");
    EXPECT_FALSE(real.exists());
    EXPECT_TRUE(juce::File(ScanJournal::pathFor(db, "00")).isDirectory());
}

// The catalogue keeps the list JUCE's KnownPluginList keeps for the same adds:
// an equal plugin (file or identifier, unique id, deprecated id) replaced where
// it stands, a new one first.
TEST_F(PluginDatabaseTest, TheCatalogueListsWhatKnownPluginListLists) {
    const auto type = [](const char* name, const char* file, int uid, int deprecated) {
        juce::PluginDescription d;
        d.name = name;
        d.pluginFormatName = "VST3";
        d.fileOrIdentifier = file;
        d.uniqueId = uid;
        d.deprecatedUid = deprecated;
        return d;
    };
    const std::vector<juce::PluginDescription> adds = {
        type("A", "/a.vst3", 1, 0), type("B", "/b.vst3", 2, 0), type("A2", "/a.vst3", 1, 0),
        type("C", "/a.vst3", 3, 0),  type("D", "/a.vst3", 1, 9), type("B2", "/b.vst3", 2, 0),
        type("E", "/e.vst3", 2, 0),  type("A3", "/a.vst3", 1, 0),
    };
    juce::KnownPluginList juceList;
    PluginCatalogue catalogue;
    for (const juce::PluginDescription& d : adds)
        EXPECT_EQ(catalogue.add(d), juceList.addType(d)) << d.name;
    std::vector<std::string> expected, listed;
    for (const juce::PluginDescription& d : juceList.getTypes())
        expected.push_back(d.name.toStdString());
    catalogue.forEach([&](const juce::PluginDescription& d) { listed.push_back(d.name.toStdString()); });
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(listed, (std::vector<std::string>{"E", "D", "C", "B2", "A3"}));
    EXPECT_EQ(catalogue.findFile("/a.vst3")->name, "D");
    EXPECT_EQ(catalogue.findIdentifier(adds[4].createIdentifierString())->name, "D");
    EXPECT_EQ(catalogue.findIdentifier("VST3-X-nothing"), nullptr);
}

// A database that is no regular file, or one over the size bound, is refused:
// nothing changes, the path included. A missing file is where a first scan
// writes; its path is taken and nothing else changes.
TEST_F(PluginDatabaseTest, AFolderOrAnOversizedFileIsRefusedWithItsReason) {
    PluginHost host;
    const std::string good = write("good.json", std::string(R"({"plugins":[)") + kGainEntry + R"(]})");
    ASSERT_EQ(host.loadDb(good), DatabaseRead::read);
    const json before = host.list();

    const std::string folder = dir.getChildFile("folder").getFullPathName().toStdString();
    dir.getChildFile("folder").createDirectory();
    const std::string fifo = dir.getChildFile("fifo").getFullPathName().toStdString();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string big = dir.getChildFile("big.json").getFullPathName().toStdString();
    {
        // A sparse file one byte over the bound: no need to write 64 MiB.
        const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, kMaxDatabaseBytes + 1), 0);
        ::close(fd);
    }
    const std::string exact = dir.getChildFile("exact.json").getFullPathName().toStdString();
    {
        const int fd = ::open(exact.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, kMaxDatabaseBytes), 0); // all zero bytes: read, not JSON, ignored
        ::close(fd);
    }
    const std::vector<std::pair<std::string, DatabaseRead>> refused = {
        {folder, DatabaseRead::notAFile}, {fifo, DatabaseRead::notAFile}, {big, DatabaseRead::tooLarge}};
    for (const auto& [path, read] : refused) {
        SCOPED_TRACE(path);
        EXPECT_EQ(host.loadDb(path), read);
        EXPECT_EQ(host.databasePath(), good);
        EXPECT_EQ(host.list(), before);
        std::string code, message;
        ASSERT_TRUE(databaseReadRefused(read, path, code, message));
        EXPECT_EQ(code, "QNL-SESSION-0006");
        EXPECT_EQ(message, std::string(read == DatabaseRead::tooLarge
                                           ? "Plugin database is larger than the 64 MiB limit: "
                                           : "Plugin database is not a regular file: ") +
                               path);
    }
    std::string code, message;
    EXPECT_FALSE(databaseReadRefused(DatabaseRead::read, good, code, message));
    EXPECT_TRUE(code.empty() && message.empty());

    EXPECT_EQ(host.loadDb(exact), DatabaseRead::read);
    EXPECT_EQ(host.databasePath(), exact);
    const std::string missing = dir.getChildFile("missing.json").getFullPathName().toStdString();
    EXPECT_EQ(host.loadDb(missing), DatabaseRead::read);
    EXPECT_EQ(host.databasePath(), missing);
    EXPECT_EQ(host.list(), before);
}

// The start-up read holds the host from before it returns: the next request
// that asks the host finds the database read.
TEST_F(PluginDatabaseTest, TheStartUpReadComesBeforeAnyRequest) {
    const std::string db = write("db.json", std::string(R"({"plugins":[)") + kGainEntry + R"(]})");
    std::atomic<int> reads{0};
    {
        PluginHost host;
        host.loadDbInBackground(db, [&](DatabaseRead read) {
            EXPECT_EQ(read, DatabaseRead::read);
            ++reads;
        });
        EXPECT_EQ(host.list()["plugins"].size(), 1u);
        EXPECT_EQ(host.databasePath(), db);
    }
    EXPECT_EQ(reads.load(), 1);
}

// Every write reads the file as it is now and changes only what its writer
// decided: a change handed to the thread lands before the writer goes, and
// changes land in the order they were handed over, whichever path writes them.
TEST_F(PluginDatabaseTest, EveryWriteChangesTheFileAsItIsNowInTheOrderGiven) {
    const std::string path = dir.getChildFile("plugins.json").getFullPathName().toStdString();
    const auto read = [&] { return json::parse(juce::File(path).loadFileAsString().toStdString()); };
    const auto append = [](const char* word) {
        return [word](json& file, PluginDatabaseFile::Found) {
            file["words"].push_back(word);
            return true;
        };
    };
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // Another engine's write, before either of these.
        ASSERT_TRUE(writeDatabaseFile(path, json{{"other", round}}));
        {
            DatabaseWriter writer;
            writer.writeLater(path, append("load"));
        }
        EXPECT_EQ(read(), (json{{"other", round}, {"words", {"load"}}}));
        {
            DatabaseWriter writer;
            writer.writeLater(path, append("later"));
            ASSERT_EQ(writer.writeNow(path, append("now")), PluginDatabaseFile::Written::yes);
            EXPECT_EQ(read(), (json{{"other", round}, {"words", {"load", "later", "now"}}}));
        }
        EXPECT_EQ(read(), (json{{"other", round}, {"words", {"load", "later", "now"}}}));
    }
    // A file that is no database is left alone; no file gives an empty document.
    ASSERT_TRUE(juce::File(path).replaceWithText("not json"));
    std::vector<PluginDatabaseFile::Found> seen;
    const auto note = [&](json& file, PluginDatabaseFile::Found found) {
        seen.push_back(found);
        EXPECT_EQ(file, json::object());
        return found == PluginDatabaseFile::Found::nothing;
    };
    EXPECT_EQ(PluginDatabaseFile(path).update(note), PluginDatabaseFile::Written::no);
    EXPECT_EQ(juce::File(path).loadFileAsString(), "not json");
    ASSERT_TRUE(juce::File(path).deleteFile());
    EXPECT_EQ(PluginDatabaseFile(path).update(note), PluginDatabaseFile::Written::yes);
    EXPECT_EQ(seen, (std::vector{PluginDatabaseFile::Found::unreadable, PluginDatabaseFile::Found::nothing}));
}

// Writers that overlap (threads here, each with its own lock descriptor, as
// engines have) each see the file as the one before left it: none is lost.
TEST_F(PluginDatabaseTest, OverlappingWritersLoseNoChange) {
    const std::string path = dir.getChildFile("plugins.json").getFullPathName().toStdString();
    constexpr int kWriters = 4, kEach = 25;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            for (int k = 0; k < kEach; ++k)
                EXPECT_EQ(PluginDatabaseFile(path).update([&](json& file, PluginDatabaseFile::Found) {
                    file["written"].push_back(w * kEach + k);
                    return true;
                }), PluginDatabaseFile::Written::yes);
        });
    for (std::thread& t : writers)
        t.join();
    json written = json::parse(juce::File(path).loadFileAsString().toStdString())["written"];
    std::vector<int> all = written.get<std::vector<int>>();
    std::sort(all.begin(), all.end());
    std::vector<int> expected(kWriters * kEach);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(all, expected);
}

// A scan writes what it decided over the file as another engine left it:
// that engine's plugins, blocks and probe identities of other files stay,
// and for the files this scan probed its own outcome stands.
TEST_F(PluginDatabaseTest, AScanMergesTheFileAnotherEngineWroteMeanwhile) {
    const std::string db = write("db.json", std::string(R"({"plugins":[)") + kGainEntry + R"(],
        "blocked":[{"path":"/p/Old.vst3","reason":"crash"},{"path":"/p/Retried.vst3","reason":"timeout"}],
        "probeCache":[{"path":"/p/Gain.vst3","source":"/p/Gain.so","mtime":1,"size":2}]})");
    PluginHost host;
    ASSERT_EQ(host.loadDb(db), DatabaseRead::read);
    // Meanwhile another engine's scan found a plugin, blocked a file, and took /p/Old.vst3 off its block list.
    write("db.json", std::string(R"({"plugins":[)") + kGainEntry + R"(,{"name":"Synth","format":"VST3",
        "fileOrIdentifier":"/p/Synth.vst3","uniqueId":12}],
        "blocked":[{"path":"/p/Retried.vst3","reason":"timeout"},{"path":"/p/Bad.vst3","reason":"crash"}],
        "probeCache":[{"path":"/p/Gain.vst3","source":"/p/Gain.so","mtime":1,"size":2},
                      {"path":"/p/Synth.vst3","source":"/p/Synth.so","mtime":3,"size":4}]})");
    const std::lock_guard lock(host.mutex());
    // This scan retried /p/Retried.vst3, which now works, and blocked /p/Mine.vst3.
    host.blockList() = {BlockedPlugin{"/p/Old.vst3", "", "", "crash", 1},
                        BlockedPlugin{"/p/Mine.vst3", "VST3", "Mine", "unreadable", 1}};
    host.probes()["/p/Retried.vst3"] = ProbeIdentity{"/p/Retried.so", 5, 6, 0, true};
    ASSERT_EQ(host.writeDbLocked({"/p/Retried.vst3", "/p/Mine.vst3"}), PluginDatabaseFile::Written::yes);
    const json file = json::parse(juce::File(db).loadFileAsString().toStdString());
    std::vector<std::string> names;
    for (const json& p : file["plugins"])
        names.push_back(p["name"]);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Gain", "Synth"}));
    EXPECT_EQ(file["blacklist"], json({"/p/Bad.vst3", "/p/Mine.vst3"}));
    std::vector<std::string> cached;
    for (const json& c : file["probeCache"])
        cached.push_back(c["path"]);
    EXPECT_EQ(cached, (std::vector<std::string>{"/p/Gain.vst3", "/p/Retried.vst3", "/p/Synth.vst3"}));
    // What the host holds is what it wrote.
    EXPECT_EQ(host.databaseLocked()["blacklist"], file["blacklist"]);
}

} // namespace
} // namespace quenlar::engine
