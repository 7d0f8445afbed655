// Plugin scanning with a scripted probe in place of the plugin host program:
// the result line reader, the time limits, probe identities, and whole scans
// over fake bundles in a private ~/.vst3 (what is listed and blocked, progress,
// the probe cache, retries, the database file).

#include "engine/plugin_host/PluginHost.h"
#include "engine/plugin_host/PluginScan.h"
#include "tests/unit/plugin_host/PluginTestSupport.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>

namespace quenlar::engine {
namespace {

// A JSON value of the discarded kind, used as the expected result wherever the parse must fail;
// only its discardedness is compared.
json discarded() { return json(json::value_t::discarded); }

// Modification time in milliseconds, from the file system itself.
std::int64_t mtimeMs(const juce::File& file) {
    // Reads the time with stat rather than through JUCE, so the probe cache and identity values
    // are checked against the file system's own clock.
    struct stat info {};
    EXPECT_EQ(::stat(file.getFullPathName().toRawUTF8(), &info), 0);
    // Nanoseconds are truncated to whole milliseconds: tv_sec 10 and tv_nsec 7,999,999 give
    // 10,007.
    return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
}

// The last marker line alone decides the result. A broken last line gives a failure rather than a
// fall-back to an earlier good line, and a marker with nothing after it counts as broken.
TEST(ParseScanResult, ReadsTheLastMarkerDefensively) {
    const std::string marker = kScanResultMarker;
    // 100,000 levels of brackets, deep enough that a recursive parse without a depth bound could
    // exhaust the stack.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // The quotes and brackets make this payload four bytes longer than kMaxScanResultBytes, so it
    // sits just past the size bound.
    const std::string huge = "[\"" + std::string(kMaxScanResultBytes, 'x') + "\"]";
    const struct {
        const char* label;
        std::string output;
        json expected;
    } cases[] = {
        {"last of two lines", "chatter\n" + marker + "[1]\nmore\n" + marker + "[2,3]\ntail\n", json{2, 3}},
        {"no line feed after the marker", "x\n" + marker + "[4]", json{4}},
        {"empty array", marker + "[]\n", json::array()},
        {"an object is read, not an array", marker + "{}\n", json::object()},
        {"no marker", "QUENLAR-SCAN-RESULT[1]\n", discarded()},
        {"nothing", "", discarded()},
        {"last line broken", marker + "[1]\n" + marker + "not json\n", discarded()},
        {"marker at the very end", marker + "[1]\n" + marker, discarded()},
        {"invalid UTF-8", marker + "[\"\xff\"]\n", discarded()},
        {"too deep", marker + deep + "\n", discarded()},
        {"too long", marker + huge + "\n", discarded()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        json got;
        // No input may throw; every failure has to come back as a discarded value.
        ASSERT_NO_THROW(got = parseScanResult(c.output));
        // Discardedness is compared on its own first, and the values are compared only when a real
        // result is expected.
        EXPECT_EQ(got.is_discarded(), c.expected.is_discarded());
        if (!c.expected.is_discarded())
            EXPECT_EQ(got, c.expected);
    }
}

// Only -2 means the probe was killed for running too long. Every other exit code, negative or
// positive, is reported as a crash.
TEST(BlockReasonForProbeExit, TimeOnlyForKilledProbes) {
    EXPECT_EQ(blockReasonForProbeExit(-2), "timeout");
    for (int code : {-1, 1, 2, 3, 134, 255})
        EXPECT_EQ(blockReasonForProbeExit(code), "crash") << code;
}

// Unset, zero, negative or non-numeric settings keep the defaults: 30 s idle and 10 min hard, or 5
// min and 15 min when retrying. A positive number sets both limits to it, with or without
// retrying, and "250ms" reads as 250.
TEST(ScanTimeLimits, DefaultsRetryLimitsAndTheEnvironmentOverride) {
    const struct {
        std::optional<std::string> setting;
        bool retrying;
        int idle, hard;
    } cases[] = {
        {std::nullopt, false, 30000, 600000}, {std::nullopt, true, 300000, 900000},
        {"1500", false, 1500, 1500},          {"1500", true, 1500, 1500},
        {"250ms", false, 250, 250},           {"0", false, 30000, 600000},
        {"-5", true, 300000, 900000},         {"letters", false, 30000, 600000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting.value_or("unset"));
        // The override is set or cleared before every case, so no case inherits the previous one's
        // setting.
        if (c.setting)
            ::setenv("QUENLAR_PLUGIN_SCAN_TIMEOUT_MS", c.setting->c_str(), 1);
        else
            ::unsetenv("QUENLAR_PLUGIN_SCAN_TIMEOUT_MS");
        const ScanTimeLimits limits = scanTimeLimits(c.retrying);
        EXPECT_EQ(limits.idleMs, c.idle);
        EXPECT_EQ(limits.hardMs, c.hard);
    }
    ::unsetenv("QUENLAR_PLUGIN_SCAN_TIMEOUT_MS");
}

// How the scripted probe answers for one bundle.
struct Script {
    // A bundle without a script gets this default, exit 0 with no output, which the scan blocks as
    // "unreadable".
    int exitCode = 0;
    std::string output;
};

class PluginScanTest : public WithMessageThread {
protected:
    void SetUp() override {
        // createTempFile only picks an unused name, so the directory is created next.
        home = juce::File::createTempFile("qnl-scan-home");
        home.createDirectory();
        // The old HOME is saved and HOME is pointed at the temporary directory, so ~/.vst3 and
        // every bundle resolve inside it. The timeout override is cleared so the default limits
        // apply.
        if (const char* h = std::getenv("HOME"))
            oldHome = h;
        ::setenv("HOME", home.getFullPathName().toRawUTF8(), 1);
        ::unsetenv("QUENLAR_PLUGIN_SCAN_TIMEOUT_MS");
        // The db/ directory does not exist yet; whether a scan creates it is part of what the
        // tests check.
        db = home.getChildFile("db/plugins.json").getFullPathName().toStdString();
    }
    void TearDown() override {
        if (oldHome)
            ::setenv("HOME", oldHome->c_str(), 1);
        home.deleteRecursively();
    }

    // ~/.vst3/<name>.vst3/Contents/x86_64-linux/<name>.so
    std::string bundle(const std::string& name) const {
        // Bundles live at ~/.vst3/<name>.vst3 under the temporary home.
        return home.getChildFile(".vst3/" + name + ".vst3").getFullPathName().toStdString();
    }
    juce::File binary(const std::string& name) const {
        return juce::File(bundle(name)).getChildFile("Contents/x86_64-linux/" + name + ".so");
    }
    // The binary's text includes the name, so sizes differ between bundles with names of different
    // lengths.
    void install(const std::string& name) const {
        binary(name).getParentDirectory().createDirectory();
        binary(name).replaceWithText("binary of " + juce::String(name));
    }

    // A well-formed result line listing one plugin of the bundle.
    Script listing(const std::string& name, int uid, const std::string& before = "") const {
        // A complete plugin description whose fileOrIdentifier is the bundle path; the deprecated
        // id is kept apart from the unique one by adding 100.
        const json description{{"name", name},           {"format", "VST3"},          {"fileOrIdentifier", bundle(name)},
                               {"manufacturer", "Acme"}, {"category", "Fx"},          {"version", "1.0"},
                               {"isInstrument", false},  {"numInputs", 2},            {"numOutputs", 2},
                               {"uniqueId", uid},        {"deprecatedUid", uid + 100}};
        // Exit 0, then any lines given in `before`, then the result line, so the listing is always
        // the last marker line.
        return {0, before + kScanResultMarker + json::array({description}).dump() + "\n"};
    }

    // Runs a scan with a fresh host (reading the database like a restarted
    // engine) unless one is given; records the probes and the progress.
    json scan(ScanRequest request, PluginHost* given = nullptr) {
        // Both records are cleared, so each call's checks see only that call's probes and
        // progress.
        probedNames.clear();
        progress.clear();
        // A fresh host is built on every call, even when one is given, and only the host actually
        // chosen is used.
        PluginHost fresh;
        PluginHost& host = given != nullptr ? *given : fresh;
        host.setProgressSink([this](const json& p) { progress.push_back(p); });
        // Without a filter the scan is restricted by the temporary home's path.
        if (request.nameFilter.empty())
            request.nameFilter = home.getFullPathName().toStdString();
        // Stands in for the probe program. The script key is the bundle name with ".vst3" removed,
        // and an unscripted name default-inserts an empty Script.
        const ProbeRunner probe = [this](const std::string& file, const std::string& format,
                                         const ScanTimeLimits& limits, std::string& output) {
            EXPECT_EQ(format, "VST3");
            // Holds the limits of the most recent probe only.
            lastLimits = limits;
            const std::string name = juce::File(file).getFileNameWithoutExtension().toStdString();
            probedNames.push_back(name);
            output = scripts[name].output;
            return scripts[name].exitCode;
        };
        // The locked scan is called with the host's mutex held for its whole run.
        std::lock_guard lock(host.mutex());
        return scanPluginsLocked(host, request, probe);
    }

    // Sorted because the tests do not rely on the order in which plugins are listed.
    static std::vector<std::string> names(const json& reply) {
        std::vector<std::string> out;
        for (const json& p : reply["plugins"])
            out.push_back(p["name"]);
        std::sort(out.begin(), out.end());
        return out;
    }
    // Keyed by path, so the blocked entries compare regardless of order.
    static std::map<std::string, json> blockedByPath(const json& reply) {
        std::map<std::string, json> out;
        for (const json& b : reply["blocked"])
            out[b["path"]] = b;
        return out;
    }
    json blockedEntry(const std::string& name, const std::string& reason, int attempts) const {
        return {{"path", bundle(name)}, {"format", "VST3"}, {"name", name}, {"reason", reason}, {"attempts", attempts}};
    }

    juce::File home;
    std::optional<std::string> oldHome;
    std::string db;
    std::map<std::string, Script> scripts;
    std::vector<std::string> probedNames;
    std::vector<json> progress;
    ScanTimeLimits lastLimits;
};

TEST_F(PluginScanTest, OutcomesListBlockAndReportInOrder) {
    for (const char* name : {"Good", "Hang", "Crash", "Status", "Silent", "Chatty", "Empty"})
        install(name);
    scripts["Good"] = listing("Good", 1);
    scripts["Hang"] = {-2, "started\n"};
    scripts["Crash"] = {-1, listing("Crash", 2).output}; // a line, then a crash: still a crash
    scripts["Status"] = {3, ""};
    scripts["Silent"] = {0, ""};
    // Noise, a fake result, a broken marker line and invalid UTF-8 all come before the good
    // listing. Only that last line counts, so "Fake" must not appear.
    scripts["Chatty"] = listing("Chatty", 3, std::string("noise\n") + kScanResultMarker + "[{\"name\":\"Fake\"}]\n" +
                                                 kScanResultMarker + "broken\n\x01\xff\n");
    // A valid empty array: nothing is listed and nothing is blocked, yet the file still enters the
    // probe cache.
    scripts["Empty"] = {0, std::string(kScanResultMarker) + "[]\n"};

    // The request's first member is the database path.
    const json reply = scan({db});
    EXPECT_EQ(names(reply), (std::vector<std::string>{"Chatty", "Good"}));
    // Hang gets timeout from its -2 exit, Crash and Status get crash, and Silent, exiting 0 with
    // no result, gets unreadable.
    const std::map<std::string, json> expectedBlocked{
        {bundle("Hang"), blockedEntry("Hang", "timeout", 1)},
        {bundle("Crash"), blockedEntry("Crash", "crash", 1)},
        {bundle("Status"), blockedEntry("Status", "crash", 1)},
        {bundle("Silent"), blockedEntry("Silent", "unreadable", 1)},
    };
    EXPECT_EQ(blockedByPath(reply), expectedBlocked);
    // The blacklist repeats the blocked paths in the same order.
    ASSERT_EQ(reply["blacklist"].size(), reply["blocked"].size());
    for (std::size_t i = 0; i < reply["blocked"].size(); ++i)
        EXPECT_EQ(reply["blacklist"][i], reply["blocked"][i]["path"]);
    EXPECT_EQ(lastLimits.idleMs, 30000);
    EXPECT_EQ(lastLimits.hardMs, 600000);

    // start, one probe per candidate in probing order, done.
    ASSERT_EQ(progress.size(), 9u);
    EXPECT_EQ(progress.front(), (json{{"phase", "start"}, {"done", 0}, {"total", 7}}));
    for (int i = 1; i <= 7; ++i)
        EXPECT_EQ(progress[i], (json{{"phase", "probe"}, {"done", i}, {"total", 7},
                                     {"name", probedNames[i - 1]}, {"format", "VST3"}}));
    // Two found, four blocked and Empty make the seven probed.
    EXPECT_EQ(progress.back(), (json{{"phase", "done"}, {"done", 7}, {"total", 7}, {"found", 2},
                                     {"blocked", 4}, {"reused", 0}, {"probed", 7}}));

    // The file: the reply plus the probe cache of the files that answered.
    juce::MemoryBlock bytes;
    ASSERT_TRUE(juce::File(db).loadFileAsData(bytes));
    const json file = json::parse(std::string(static_cast<const char*>(bytes.getData()), bytes.getSize()));
    json expected = reply;
    EXPECT_EQ(expected["databaseWritten"], true);
    expected.erase("databaseWritten"); // the reply's word on the file, not in it
    json cache = json::array();
    // Only files that answered are cached; the four blocked bundles are not. Each entry measures
    // the .so inside the bundle, not the bundle directory.
    for (const char* name : {"Chatty", "Empty", "Good"}) // key order
        cache.push_back({{"path", bundle(name)}, {"source", binary(name).getFullPathName().toStdString()},
                         {"mtime", mtimeMs(binary(name))},
                         {"size", binary(name).getSize()}, {"version", 0}});
    // The cache in the file is ordered by path.
    std::sort(cache.begin(), cache.end(), [](const json& a, const json& b) { return a["path"] < b["path"]; });
    expected["probeCache"] = cache;
    expected["classParameters"] = json::array(); // read by loads, never by a scan
    EXPECT_EQ(file, expected);
}

TEST_F(PluginScanTest, TheProbeCacheSparesUnchangedFilesOnly) {
    for (const char* name : {"A", "B", "C", "Empty"})
        install(name);
    scripts["A"] = listing("A", 1);
    scripts["B"] = listing("B", 2);
    scripts["C"] = listing("C", 3);
    scripts["Empty"] = {0, std::string(kScanResultMarker) + "[]\n"};
    // The first scan has no cache, so all four bundles are probed.
    scan({db});
    ASSERT_EQ(probedNames.size(), 4u);

    // Unchanged files with a known plugin are reused; the empty bundle has none.
    json reply = scan({db});
    EXPECT_EQ(probedNames, std::vector<std::string>{"Empty"});
    EXPECT_EQ(names(reply), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(progress.back()["reused"], 3);
    EXPECT_EQ(progress.back()["probed"], 1);

    // A binary with a new modification time (a few milliseconds apart) is
    // probed again; so is one of a new size.
    const juce::File b = binary("B");
    // UTIME_OMIT leaves the access time alone; only the modification time is replaced.
    struct timespec times[2] = {{0, UTIME_OMIT}, {0, 0}};
    struct stat info {};
    ASSERT_EQ(::stat(b.getFullPathName().toRawUTF8(), &info), 0);
    times[1] = info.st_mtim;
    // The shift is 7 ms, wrapped within the same second. A tv_nsec of 995,000,000 becomes
    // 2,000,000, moving the time back 993 ms, but either way the millisecond value changes.
    times[1].tv_nsec = (times[1].tv_nsec + 7'000'000) % 1'000'000'000;
    ASSERT_EQ(::utimensat(AT_FDCWD, b.getFullPathName().toRawUTF8(), times, 0), 0);
    // Appending four bytes changes C's size.
    binary("C").appendText("more");
    scan({db});
    std::sort(probedNames.begin(), probedNames.end());
    // A stays reused; Empty is probed again as before.
    EXPECT_EQ(probedNames, (std::vector<std::string>{"B", "C", "Empty"}));

    // A full rescan probes everything.
    ScanRequest full{db};
    // A full rescan ignores the cache entirely.
    full.fullRescan = true;
    scan(full);
    EXPECT_EQ(probedNames.size(), 4u);
    EXPECT_EQ(progress.back()["reused"], 0);
}

TEST_F(PluginScanTest, RetriedFilesAreProbedWithLongLimitsAndCountAttempts) {
    for (const char* name : {"Flaky", "Broken", "Fine"})
        install(name);
    scripts["Flaky"] = {-2, ""};
    scripts["Broken"] = {-1, ""};
    scripts["Fine"] = listing("Fine", 1);
    // Flaky is blocked as a timeout and Broken as a crash; Fine is listed and cached.
    scan({db});

    // Blocked files are no candidates.
    json reply = scan({db});
    EXPECT_TRUE(probedNames.empty());
    EXPECT_EQ(progress.front()["total"], 1);
    EXPECT_EQ(blockedByPath(reply).size(), 2u);

    ScanRequest retry{db};
    // Only the named blocked bundle is retried.
    retry.retryPaths = {bundle("Broken")};
    reply = scan(retry);
    EXPECT_EQ(probedNames, std::vector<std::string>{"Broken"});
    // A retried probe gets the retry defaults.
    EXPECT_EQ(lastLimits.idleMs, 300000);
    EXPECT_EQ(lastLimits.hardMs, 900000);
    // Broken's attempts rise to 2 while Flaky, not retried, stays blocked with 1.
    EXPECT_EQ(blockedByPath(reply),
              (std::map<std::string, json>{{bundle("Flaky"), blockedEntry("Flaky", "timeout", 1)},
                                           {bundle("Broken"), blockedEntry("Broken", "crash", 2)}}));

    scripts["Flaky"] = listing("Flaky", 2);
    ScanRequest all{db};
    // Every blocked file is retried. Flaky now answers and is unblocked; Broken fails a third
    // time.
    all.retryBlocked = true;
    reply = scan(all);
    std::sort(probedNames.begin(), probedNames.end());
    EXPECT_EQ(probedNames, (std::vector<std::string>{"Broken", "Flaky"}));
    EXPECT_EQ(blockedByPath(reply),
              (std::map<std::string, json>{{bundle("Broken"), blockedEntry("Broken", "crash", 3)}}));
    EXPECT_EQ(names(reply), (std::vector<std::string>{"Fine", "Flaky"}));
}

TEST_F(PluginScanTest, WithoutADatabasePathNothingIsWritten) {
    install("A");
    scripts["A"] = listing("A", 1);
    PluginHost host;
    // An empty request has no database path.
    const json reply = scan({}, &host);
    EXPECT_EQ(names(reply), std::vector<std::string>{"A"});
    EXPECT_TRUE(host.databasePath().empty());
    EXPECT_FALSE(juce::File(db).exists());
    // Not even the db/ directory is created.
    EXPECT_FALSE(juce::File(db).getParentDirectory().exists());
}

TEST_F(PluginScanTest, AFilterOrFormatThatMatchesNothingStillListsAndWrites) {
    install("A");
    scripts["A"] = listing("A", 1);
    PluginHost host;
    // The same host is reused afterwards, so A stays known to it.
    scan({db}, &host);

    ScanRequest filtered{db};
    filtered.nameFilter = "no such path";
    ScanRequest audioUnitsOnly{db};
    audioUnitsOnly.formats = {"AudioUnit"};
    for (const ScanRequest& request : {filtered, audioUnitsOnly}) {
        // The file must exist before each pass. The second pass relies on the first pass having
        // written it again.
        ASSERT_TRUE(juce::File(db).deleteFile());
        const json reply = scan(request, &host);
        EXPECT_TRUE(probedNames.empty());
        EXPECT_EQ(progress.front()["total"], 0);
        EXPECT_EQ(names(reply), std::vector<std::string>{"A"}); // known from the first scan
        EXPECT_TRUE(juce::File(db).existsAsFile());
    }
}

TEST_F(PluginScanTest, ProbeIdentityMeasuresTheBundleBinary) {
    install("A");
    const juce::File so = binary("A");
    // Given a bundle, the identity measures the .so inside it, with version 0.
    const ProbeIdentity bundleId = probeIdentityFor(bundle("A"), "VST3");
    EXPECT_TRUE(bundleId.valid);
    EXPECT_EQ(bundleId.source, so.getFullPathName().toStdString());
    EXPECT_EQ(bundleId.size, so.getSize());
    EXPECT_EQ(bundleId.mtime, mtimeMs(so));
    EXPECT_EQ(bundleId.version, 0u);

    // Given the .so itself, the same source is measured.
    const ProbeIdentity fileId = probeIdentityFor(so.getFullPathName().toStdString(), "VST3");
    EXPECT_TRUE(fileId.valid);
    EXPECT_EQ(fileId.source, so.getFullPathName().toStdString());

    // A missing bundle, a relative path and an AudioUnit identifier that is no file each give an
    // invalid identity.
    EXPECT_FALSE(probeIdentityFor(bundle("Missing"), "VST3").valid);
    EXPECT_FALSE(probeIdentityFor("relative/A.vst3", "VST3").valid);
    EXPECT_FALSE(probeIdentityFor("AudioUnit:Effects/aufx,abcd,Acme", "AudioUnit").valid);
}

} // namespace
} // namespace quenlar::engine
