// The host registry over real plugin host processes: sharing by group, hosts
// closed to new instances once audio ran, the instance cap, dead hosts never
// handed out again, hosts ending with their last instance, and hosts kept warm
// for offline instances within their count and idle time, and hosts readied
// for the live instances' plugins before any render.

#include "engine/plugin_host/PluginDescription.h"
#include "engine/plugin_sandbox/HostRegistry.h"
#include "tests/plugins/TestPluginCatalog.h"
#include "tests/unit/plugin_host/PluginTestSupport.h"
#include "tests/unit/plugin_sandbox/SandboxTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <vector>

namespace quenlar::engine {
namespace {

// Each test calls ignoreSigpipe first, because these tests kill hosts and then keep sending
// requests to them.
class HostRegistryTest : public ::testing::Test {
protected:
    void SetUp() override { ignoreSigpipe(); }
};

TEST_F(HostRegistryTest, OneMakerSharesAHostUntilAudioHasRunThroughIt) {
    // The number is the cap on instances handed out by one host; the first argument of acquire is
    // the group key.
    HostRegistry registry(64);
    auto first = registry.acquire("mfr:Quenlar Test", hostPath());
    auto second = registry.acquire("mfr:Quenlar Test", hostPath());
    auto otherMaker = registry.acquire("mfr:Second Maker Audio", hostPath());
    ASSERT_TRUE(first && second && otherMaker);
    // Both acquires under one key get the same host object, whose instanceCount counts both.
    EXPECT_EQ(first, second);
    EXPECT_NE(first, otherMaker);
    EXPECT_EQ(first->instanceCount.load(), 2);

    // Once audio has run through a host, acquire starts a new host for that key, while the old one
    // keeps serving the instances it already has.
    first->markAudioStarted();
    auto third = registry.acquire("mfr:Quenlar Test", hostPath());
    ASSERT_TRUE(third);
    EXPECT_NE(third, first) << "a host that has run audio takes no new instances";
    EXPECT_TRUE(first->alive()) << "the first host keeps serving its two instances";
    EXPECT_TRUE(first->request("plug.params", json::object(), 5000));

    // Each pointer is released under the key it was acquired with; release takes the pointer by
    // move.
    for (auto* p : {&first, &second, &third, &otherMaker})
        registry.release(p == &otherMaker ? "mfr:Second Maker Audio" : "mfr:Quenlar Test", std::move(*p));
}

// With a cap of 2, two hand-outs fill the host; releasing one does not free room, so the third
// acquire starts another host.
TEST_F(HostRegistryTest, TheCapCountsInstancesHandedOutNotInstancesLeft) {
    HostRegistry registry(2);
    auto a = registry.acquire("mfr:M", hostPath());
    auto b = registry.acquire("mfr:M", hostPath());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a, b);
    registry.release("mfr:M", std::move(b));
    // release leaves the moved-from pointer empty.
    EXPECT_FALSE(b);
    auto c = registry.acquire("mfr:M", hostPath());
    ASSERT_TRUE(c);
    EXPECT_NE(c, a);
    registry.release("mfr:M", std::move(a));
    registry.release("mfr:M", std::move(c));
}

TEST_F(HostRegistryTest, ADeadHostIsReplacedAtTheNextAcquire) {
    HostRegistry registry(64);
    auto first = registry.acquire("id:x", hostPath());
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->request("plug.params", json::object(), 5000));
    ::kill(first->pid(), SIGKILL);
    // forgetLiveness is called on each poll so that alive() is asked afresh after the kill.
    ASSERT_TRUE(eventually([&] {
        first->forgetLiveness();
        return !first->alive();
    }));
    auto second = registry.acquire("id:x", hostPath());
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_TRUE(second->alive());
    // Dead and live hosts are both given back the same way.
    registry.release("id:x", std::move(first));
    registry.release("id:x", std::move(second));
}

TEST_F(HostRegistryTest, AHostEndsWithItsLastInstanceWhetherCurrentOrReplaced) {
    HostRegistry registry(64);
    auto current = registry.acquire("mfr:M", hostPath());
    auto sharing = registry.acquire("mfr:M", hostPath());
    ASSERT_TRUE(current && sharing);
    const pid_t currentPid = current->pid();
    registry.release("mfr:M", std::move(current));
    EXPECT_TRUE(processExists(currentPid)) << "one instance still holds it";
    EXPECT_TRUE(sharing->alive());
    registry.release("mfr:M", std::move(sharing));
    // The process ends when the group's last instance is released.
    EXPECT_FALSE(processExists(currentPid)) << "the group's current host ends with its last instance";

    auto replaced = registry.acquire("mfr:M", hostPath());
    ASSERT_TRUE(replaced);
    // Closing the host to new instances makes the next acquire start a fresh host; the closed host
    // still ends when its own last instance goes.
    replaced->markAudioStarted();
    auto newer = registry.acquire("mfr:M", hostPath());
    ASSERT_TRUE(newer);
    const pid_t replacedPid = replaced->pid();
    registry.release("mfr:M", std::move(replaced));
    EXPECT_FALSE(processExists(replacedPid)) << "a replaced host ends when its last instance goes";
    EXPECT_TRUE(newer->alive());
    registry.release("mfr:M", std::move(newer));
}

TEST_F(HostRegistryTest, AHostThatCannotBeStartedLeavesNoEntry) {
    HostRegistry registry(64);
    // A host binary that cannot start yields a null pointer and records nothing, so the next
    // acquire starts a new host whose count is 1, not 2.
    EXPECT_FALSE(registry.acquire("mfr:M", "/nonexistent/quenlar-plugin-host"));
    auto host = registry.acquire("mfr:M", hostPath());
    ASSERT_TRUE(host);
    EXPECT_EQ(host->instanceCount.load(), 1);
    registry.release("mfr:M", std::move(host));
}

// The registry's warm hosts for offline instances.
class WarmHostTest : public HostRegistryTest {
protected:
    // An idle time long enough that no warm host times out during a test.
    static constexpr auto kLong = std::chrono::seconds(600);
    // One offline instance's turn: a host taken (warm if one waits) and given back.
    static std::shared_ptr<SandboxProcess> takeOffline(HostRegistry& registry, const std::string& key,
                                                       bool* reused = nullptr) {
        // The third argument asks for an offline host; reused, when given, reports whether a warm
        // host was handed out instead of a new one.
        return registry.acquire(key, hostPath(), true, reused);
    }
    // Whether the process has ended (a zombie not yet reaped counts as ended).
    static bool ended(pid_t pid) {
        // /proc/<pid>/stat holds the command name in parentheses followed by the state letter,
        // e.g. "1234 (host) S ..."; rfind finds the last ')', which also works when the name
        // contains one.
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        // A missing or truncated file counts as ended, as does state 'Z'.
        return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z';
    }
    // Whether the killed process can be reaped: its leader a zombie and no other
    // thread still on its way out (until then waitpid does not see it end).
    static bool reapable(pid_t pid) {
        std::error_code ec;
        // Threads are counted under /proc/<pid>/task; an unreadable directory counts as none left.
        const auto tasks = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
        const auto left = ec ? 0 : std::distance(std::filesystem::begin(tasks), std::filesystem::end(tasks));
        return left <= 1 && ended(pid);
    }
};

TEST_F(WarmHostTest, AHealthyOfflineHostIsKeptWarmAndTakenByTheNextOfflineInstance) {
    // Up to four warm hosts, each kept for kLong while idle.
    HostRegistry registry(64, {4, kLong});
    bool reused = true;
    auto first = takeOffline(registry, "instance:a", &reused);
    ASSERT_TRUE(first);
    EXPECT_FALSE(reused) << "nothing waited warm: a host was started";
    ASSERT_TRUE(first->request("plug.params", json::object(), 5000));
    const pid_t pid = first->pid();
    // The last argument asks for the host to be kept warm.
    registry.release("instance:a", std::move(first), true);
    EXPECT_EQ(registry.warmCount(), 1u);
    EXPECT_FALSE(ended(pid));

    // A live (shared-group) acquire never takes a warm host.
    auto live = registry.acquire("mfr:M", hostPath());
    ASSERT_TRUE(live);
    EXPECT_NE(live->pid(), pid);
    EXPECT_EQ(registry.warmCount(), 1u);

    auto second = takeOffline(registry, "instance:b", &reused);
    ASSERT_TRUE(second);
    EXPECT_TRUE(reused);
    EXPECT_EQ(second->pid(), pid);
    // A reused warm host starts again at one instance.
    EXPECT_EQ(second->instanceCount.load(), 1);
    EXPECT_EQ(registry.warmCount(), 0u);
    EXPECT_TRUE(second->request("plug.params", json::object(), 5000)) << "the warm host still answers";
    // Released without keeping warm, the host ends because no instance holds it.
    registry.release("instance:b", std::move(second), false);
    EXPECT_EQ(registry.warmCount(), 0u);
    EXPECT_TRUE(eventually([&] { return ended(pid); })) << "a host not kept warm ends with its last instance";
    registry.release("mfr:M", std::move(live));
}

// A host is kept only when the release asks for it, the warm count leaves room, and the process is
// still running.
TEST_F(WarmHostTest, AHostIsKeptWarmOnlyWhenAskedRoomAllowsAndItRuns) {
    const struct {
        const char* name;
        int warmCount;
        bool keepWarm;
        bool killFirst;
        bool kept;
    } cases[] = {
        {"kept", 2, true, false, true},
        {"the instance left it unhealthy", 2, false, false, false},
        {"no warm hosts allowed", 0, true, false, false},
        {"it died", 2, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostRegistry registry(64, {c.warmCount, kLong});
        auto host = takeOffline(registry, "instance:x");
        ASSERT_TRUE(host);
        ASSERT_TRUE(host->request("plug.params", json::object(), 5000));
        const pid_t pid = host->pid();
        if (c.killFirst) {
            ::kill(pid, SIGKILL);
            // Waiting until the process can be reaped ensures the release sees the host as dead.
            ASSERT_TRUE(eventually([&] { return reapable(pid); }));
        }
        registry.release("instance:x", std::move(host), c.keepWarm);
        EXPECT_EQ(registry.warmCount(), c.kept ? 1u : 0u);
        if (c.kept)
            EXPECT_FALSE(ended(pid)) << "a warm host runs on";
        else
            EXPECT_TRUE(eventually([&] { return ended(pid); })) << "a host not kept ends with its last instance";
    }
}

TEST_F(WarmHostTest, TheOldestWarmHostMakesRoomAndAllEndWithTheRegistry) {
    std::vector<pid_t> pids;
    {
        // Room for two warm hosts; three are released warm, so the first one released is ended to
        // make room.
        HostRegistry registry(64, {2, kLong});
        std::vector<std::shared_ptr<SandboxProcess>> hosts;
        for (int i = 0; i < 3; ++i) {
            hosts.push_back(takeOffline(registry, "instance:" + std::to_string(i)));
            ASSERT_TRUE(hosts.back());
            pids.push_back(hosts.back()->pid());
        }
        for (int i = 0; i < 3; ++i)
            registry.release("instance:" + std::to_string(i), std::move(hosts[static_cast<std::size_t>(i)]), true);
        EXPECT_EQ(registry.warmCount(), 2u);
        EXPECT_TRUE(eventually([&] { return ended(pids[0]); })) << "the first released waited longest";
        EXPECT_FALSE(ended(pids[1]));
        EXPECT_FALSE(ended(pids[2]));
        // The warmest (last released) is taken first.
        bool reused = false;
        // The most recently released warm host is handed out first.
        auto again = takeOffline(registry, "instance:again", &reused);
        ASSERT_TRUE(again);
        EXPECT_TRUE(reused);
        EXPECT_EQ(again->pid(), pids[2]);
        registry.release("instance:again", std::move(again), true);
    }
    // pids[0] already ended above; destroying the registry ends the remaining warm hosts.
    for (std::size_t i = 1; i < pids.size(); ++i)
        EXPECT_FALSE(processExists(pids[i])) << "warm host " << i << " outlived its registry";
}

TEST_F(WarmHostTest, AWarmHostThatDiedIsReplacedAndIdleHostsEndAfterTheirTime) {
    {
        HostRegistry registry(64, {4, kLong});
        auto host = takeOffline(registry, "instance:a");
        ASSERT_TRUE(host);
        const pid_t pid = host->pid();
        registry.release("instance:a", std::move(host), true);
        ::kill(pid, SIGKILL);
        // Killed while waiting warm: the next offline acquire drops it and starts a new host,
        // reporting no reuse.
        ASSERT_TRUE(eventually([&] { return reapable(pid); }));
        bool reused = true;
        auto replacement = takeOffline(registry, "instance:b", &reused);
        ASSERT_TRUE(replacement);
        EXPECT_FALSE(reused);
        EXPECT_NE(replacement->pid(), pid);
        EXPECT_TRUE(replacement->request("plug.params", json::object(), 5000));
        EXPECT_EQ(registry.warmCount(), 0u) << "the dead host was dropped";
        registry.release("instance:b", std::move(replacement), false);
    }
    {
        // A 100 ms idle time, so the warm host ends while the test waits.
        HostRegistry registry(64, {4, std::chrono::milliseconds(100)});
        auto host = takeOffline(registry, "instance:c");
        ASSERT_TRUE(host);
        const pid_t pid = host->pid();
        registry.release("instance:c", std::move(host), true);
        EXPECT_TRUE(eventually([&] { return registry.warmCount() == 0 && !processExists(pid); }))
            << "an idle warm host ends once its idle time has passed";
    }
}

TEST_F(WarmHostTest, AnInstanceReleasedLaterIsUnloadedAndItsHostKeptOnlyWhenHealthy) {
    for (const bool healthy : {true, false}) {
        SCOPED_TRACE(healthy ? "healthy" : "left unhealthy");
        HostRegistry registry(64, {4, kLong});
        auto host = takeOffline(registry, "instance:a");
        ASSERT_TRUE(host);
        const pid_t pid = host->pid();
        // An unload of an instance the host does not know is refused: the host is not kept.
        const std::string instanceId = "never-loaded";
        // releaseLater asks the host to unload the given instance id; here the host does not know
        // it, the unload is refused and the host is ended even when marked healthy.
        registry.releaseLater("instance:a", std::move(host), instanceId, healthy);
        EXPECT_FALSE(host);
        bool reused = true;
        auto next = takeOffline(registry, "instance:b", &reused);
        ASSERT_TRUE(next);
        EXPECT_FALSE(reused) << "an unload that failed leaves no warm host";
        EXPECT_NE(next->pid(), pid);
        EXPECT_TRUE(eventually([&] { return ended(pid); }));
        registry.release("instance:b", std::move(next), false);
    }
}

// Hosts readied for live instances, over the test gain effect.
class ReadyHostTest : public WithMessageThread {
protected:
    // Probes the test gain bundle once per suite and keeps the description of its first plugin
    // type for all tests.
    static void SetUpTestSuite() {
        WithMessageThread::SetUpTestSuite();
        ignoreSigpipe();
        const auto types = testplugins::probe(testplugins::bundlePath("QuenlarTestGain"));
        ASSERT_FALSE(types.empty());
        gain = describePlugin(types[0]);
    }
    static inline json gain;
};

TEST_F(ReadyHostTest, LiveInstancesGetWarmHostsHoldingTheirCodeWithinTheCount) {
    std::vector<pid_t> readied;
    {
        // The third option turns on readying hosts for live instances' plugins.
        HostRegistry registry(64, {2, std::chrono::seconds(600), true});
        for (int i = 0; i < 3; ++i)
            registry.noteLive(gain, hostPath());
        // Blocks until the readying started by noteLive has finished, so warmCount is settled.
        registry.waitReady();
        EXPECT_EQ(registry.warmCount(), 2u) << "one per live instance, within the warm count";

        // An offline instance of the plugin takes a readied host, whose code is started.
        bool reused = false;
        // Passing the plugin's code key lets the acquire take a host readied for that code.
        auto host = registry.acquire("instance:a", hostPath(), true, &reused, pluginCodeKey(gain));
        ASSERT_TRUE(host);
        EXPECT_TRUE(reused);
        EXPECT_EQ(registry.warmCount(), 1u);
        readied.push_back(host->pid());
        // Released with the code key while live instances remain, the host goes back warm.
        registry.release("instance:a", std::move(host), true, pluginCodeKey(gain));
        EXPECT_EQ(registry.warmCount(), 2u) << "given back warm";

        // Fewer live instances want fewer hosts; none want none.
        registry.forgetLive(pluginCodeKey(gain));
        registry.forgetLive(pluginCodeKey(gain));
        EXPECT_EQ(registry.warmCount(), 1u);
        registry.forgetLive(pluginCodeKey(gain));
        EXPECT_EQ(registry.warmCount(), 0u);
        // readied[0] is the host taken and given back above; with no live instance left it ends.
        EXPECT_TRUE(eventually([&] { return !processExists(readied[0]); })) << "a host nothing could use ends";

        // A release with no live instance left keeps nothing warm.
        auto late = registry.acquire("instance:b", hostPath(), true);
        ASSERT_TRUE(late);
        registry.release("instance:b", std::move(late), true, pluginCodeKey(gain));
        EXPECT_EQ(registry.warmCount(), 0u);
    }
}

TEST_F(ReadyHostTest, APluginWhoseCodeCannotStartIsReadiedOnce) {
    json broken = gain;
    // A code path that cannot load, so readying the plugin's code fails.
    broken["fileOrIdentifier"] = "/nonexistent/Broken.vst3";
    HostRegistry registry(64, {4, std::chrono::seconds(600), true});
    registry.noteLive(broken, hostPath());
    registry.waitReady();
    EXPECT_EQ(registry.warmCount(), 1u) << "the host started for it still saves a start-up";
    registry.noteLive(broken, hostPath());
    registry.waitReady();
    // The second noteLive for the same broken code starts no further host.
    EXPECT_EQ(registry.warmCount(), 1u) << "its code is not tried again";
    // Without a code key nothing is readied.
    json nameless = gain;
    // A description without fileOrIdentifier has no code key, so noteLive readies nothing.
    nameless.erase("fileOrIdentifier");
    registry.noteLive(nameless, hostPath());
    registry.waitReady();
    EXPECT_EQ(registry.warmCount(), 1u);
}

// The count is unset or unparsable to 16, capped at 64 and accepts 0; seconds fall back to 300 for
// the same inputs and for 0, and cap at 86400; for example "65" gives 64 hosts and 65 seconds.
TEST(HostGrouping, WarmHostLimitsAreReadWithinTheirBounds) {
    const struct {
        const char* text;
        int count;
        int seconds;
    } cases[] = {{nullptr, 16, 300}, {"", 16, 300},   {"abc", 16, 300},       {"3x", 16, 300},
                 {"-1", 16, 300},    {"0", 0, 300},   {"1", 1, 1},            {"8", 8, 8},
                 {"64", 64, 64},     {"65", 64, 65},  {"100000", 64, 86'400}, {"99999999999999999999", 64, 86'400}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(unset)");
        EXPECT_EQ(parseWarmHostCount(c.text), c.count);
        EXPECT_EQ(parseWarmHostSeconds(c.text), c.seconds);
    }
}

// A non-empty string manufacturer gives an "mfr:" key; any other case falls back to "id:" plus the
// identifier, and without isolation the group key equals the vendor key.
TEST(HostGrouping, KeysFollowTheMakerOrTheIdentifier) {
    const struct {
        json description;
        const char* key;
    } cases[] = {
        {{{"manufacturer", "Quenlar Test"}}, "mfr:Quenlar Test"},
        {{{"manufacturer", ""}}, "id:VST3-Gain-1"},
        {json::object(), "id:VST3-Gain-1"},
        {{{"manufacturer", 5}}, "id:VST3-Gain-1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sandboxVendorKey(c.description, "VST3-Gain-1"), c.key) << c.description.dump();
        EXPECT_EQ(sandboxGroupKey(c.description, "VST3-Gain-1", false), c.key);
    }
}

// An isolated instance gets a fresh "instance:" key on every call; the environment value
// "instance" does the same for all instances, while "instances" is not recognised and leaves the
// maker key, so four distinct keys result.
TEST(HostGrouping, IsolatedInstancesAndPerInstanceGroupingGetKeysOfTheirOwn) {
    const json maker = {{"manufacturer", "Quenlar Test"}};
    std::set<std::string> keys;
    for (int i = 0; i < 3; ++i) {
        const std::string key = sandboxGroupKey(maker, "p", true);
        EXPECT_EQ(key.rfind("instance:", 0), 0u) << key;
        keys.insert(key);
    }
    ::setenv("QUENLAR_PLUGIN_SANDBOX_GROUP", "instance", 1);
    keys.insert(sandboxGroupKey(maker, "p", false));
    ::setenv("QUENLAR_PLUGIN_SANDBOX_GROUP", "instances", 1);
    EXPECT_EQ(sandboxGroupKey(maker, "p", false), "mfr:Quenlar Test");
    ::unsetenv("QUENLAR_PLUGIN_SANDBOX_GROUP");
    EXPECT_EQ(keys.size(), 4u);
}

// Unset, empty, zero, negative or partly numeric text gives 64; larger values, including ones too
// big to parse, are capped at 256.
TEST(HostGrouping, TheInstanceCapIsReadAsAPositiveNumberUpTo256) {
    const struct {
        const char* text;
        int cap;
    } cases[] = {{nullptr, 64}, {"", 64}, {"0", 64}, {"-3", 64}, {"abc", 64}, {"2x", 64},
                 {"1", 1},      {"2", 2}, {"256", 256}, {"1000", 256}, {"99999999999999999999", 256}};
    for (const auto& c : cases)
        EXPECT_EQ(parseHostInstanceCap(c.text), c.cap) << (c.text ? c.text : "(unset)");
}

} // namespace
} // namespace quenlar::engine
