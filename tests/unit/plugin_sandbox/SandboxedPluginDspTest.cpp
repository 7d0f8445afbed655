// Sandboxed plugin instances over the project's test plugins in real plugin
// host processes: processing like in process, grouping by maker, a host
// killed or stopped mid-playback, the deadline sequence, late results,
// offline waits, state and parameters.

#include "engine/plugin_host/PluginDescription.h"
#include "engine/plugin_sandbox/HostRegistry.h"
#include "engine/plugin_host/SandboxedPluginDsp.h"
#include "tests/plugins/TestPluginCatalog.h"
#include "tests/unit/plugin_host/PluginTestSupport.h"
#include "tests/unit/plugin_sandbox/SandboxTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <cmath>
#include <numbers>
#include <vector>

namespace quenlar::engine {
namespace {

using Clock = std::chrono::steady_clock;
constexpr double kRate = 48000.0;

struct Described {
    json description;
    std::string identifier;
};

std::vector<float> sine(int n, double freq, float amplitude = 0.5f) {
    std::vector<float> out(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        out[static_cast<std::size_t>(i)] =
            amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * freq * i / kRate));
    return out;
}

// CPU time the calling thread has used.
double threadCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

std::vector<float> scaled(const std::vector<float>& x, float g) {
    std::vector<float> out(x);
    for (float& v : out)
        v *= g;
    return out;
}

// Two channels processed once through the instance; returns them.
std::vector<std::vector<float>> run(IDsp& dsp, const std::vector<float>& left, const std::vector<float>& right) {
    std::vector<std::vector<float>> ch{left, right};
    float* ptrs[2] = {ch[0].data(), ch[1].data()};
    dsp.process(ptrs, 2, static_cast<int>(left.size()));
    return ch;
}

class SandboxedPluginDspTest : public WithMessageThread {
protected:
    static void SetUpTestSuite() {
        WithMessageThread::SetUpTestSuite();
        ignoreSigpipe();
        for (const char* variant : {"QuenlarTestGain", "QuenlarTestDelay"}) {
            const auto types = testplugins::probe(testplugins::bundlePath(variant));
            ASSERT_FALSE(types.empty()) << variant;
            plugins[variant] = {describePlugin(types[0]), types[0].createIdentifierString().toStdString()};
        }
    }

    // Deadlines that a host on a loaded machine always meets, for the tests of
    // everything but the deadlines themselves.
    static SandboxDeadlines relaxed() {
        SandboxDeadlines d;
        d.healthy = d.degraded = std::chrono::seconds(1);
        return d;
    }

    static std::shared_ptr<SandboxedPluginDsp> make(const char* variant, bool prepared = true, bool isolate = false,
                                                    const SandboxDeadlines& deadlines = relaxed()) {
        std::string error;
        const Described& d = plugins.at(variant);
        auto dsp = SandboxedPluginDsp::create(d.description, d.identifier, error, isolate);
        EXPECT_NE(dsp, nullptr) << error;
        if (dsp)
            dsp->setDeadlines(deadlines);
        if (dsp && prepared)
            dsp->prepare(kRate, 8192);
        return dsp;
    }

    static inline std::map<std::string, Described> plugins;
};

TEST_F(SandboxedPluginDspTest, TheGainEffectProcessesAsItDoesInProcess) {
    auto dsp = make("QuenlarTestGain");
    ASSERT_TRUE(dsp);
    EXPECT_TRUE(dsp->alive());
    EXPECT_FALSE(dsp->isInstrument());
    EXPECT_EQ(dsp->identifier(), plugins.at("QuenlarTestGain").identifier);
    const auto left = sine(512, 440.0), right = sine(512, 1000.0, 0.25f);
    EXPECT_EQ(run(*dsp, left, right), (std::vector<std::vector<float>>{left, right})) << "the default gain is 1";

    // The test gain runs 0..2 linearly; the normalised value is half the gain.
    ASSERT_TRUE(dsp->setParam("Gain", 0.25f));
    EXPECT_EQ(run(*dsp, left, right), (std::vector<std::vector<float>>{scaled(left, 0.5f), scaled(right, 0.5f)}));
    EXPECT_EQ(dsp->missedBlocks(), 0u);
    EXPECT_FLOAT_EQ(dsp->params()["0"].get<float>(), 0.25f);

    // 10,000 samples: the first 8192 through the plugin, the rest untouched.
    const auto longBlock = sine(10'000, 50.0);
    const auto out = run(*dsp, longBlock, longBlock)[0];
    for (int i : {0, 100, 8191})
        EXPECT_FLOAT_EQ(out[static_cast<std::size_t>(i)], 0.5f * longBlock[static_cast<std::size_t>(i)]) << i;
    for (int i : {8192, 9000, 9999})
        EXPECT_FLOAT_EQ(out[static_cast<std::size_t>(i)], longBlock[static_cast<std::size_t>(i)]) << i;
}

TEST_F(SandboxedPluginDspTest, AnOfflineInstanceTakesTheHostTheLastOneLeftWarmAndStartsFromItsOwnState) {
    const auto left = sine(512, 440.0), right = sine(512, 1000.0, 0.25f);
    // As in a session, the offline instances are twins of a live one, for which a host is readied.
    auto live = make("QuenlarTestGain");
    ASSERT_TRUE(live);
    HostRegistry& registry = HostRegistry::instance();
    registry.waitReady();
    const std::size_t warm = registry.warmCount();
    ASSERT_GE(warm, 1u) << "a host was readied for the live instance";
    auto first = make("QuenlarTestGain", true, true);
    ASSERT_TRUE(first);
    EXPECT_EQ(registry.warmCount(), warm - 1) << "the offline instance took a readied host";
    const pid_t pid = first->host()->pid();
    EXPECT_NE(pid, live->host()->pid());
    ASSERT_TRUE(first->setParam("Gain", 0.25f));
    EXPECT_EQ(run(*first, left, right), (std::vector<std::vector<float>>{scaled(left, 0.5f), scaled(right, 0.5f)}));
    first.reset();
    ASSERT_TRUE(eventually([&] { return registry.warmCount() == warm; })) << "its host went back warm";

    auto second = make("QuenlarTestGain", true, true);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->host()->pid(), pid) << "the warmest host is taken";
    EXPECT_EQ(run(*second, left, right), (std::vector<std::vector<float>>{left, right}))
        << "a new instance at the default gain of 1, nothing of the last one's";
    EXPECT_EQ(second->missedBlocks(), 0u);
}

TEST_F(SandboxedPluginDspTest, BeforePrepareBlocksPassThroughAndQueuedChangesWait) {
    auto dsp = make("QuenlarTestGain", false);
    ASSERT_TRUE(dsp);
    const auto left = sine(256, 300.0);
    ASSERT_TRUE(dsp->setParam("Gain", 0.75f)); // gain 1.5, once the host's pool has the instance
    EXPECT_EQ(run(*dsp, left, left)[0], left);
    EXPECT_EQ(dsp->missesInRow(), 0) << "no misses before the host's pool has the instance";
    EXPECT_EQ(dsp->missedBlocks(), 0u);
    dsp->prepare(kRate, 8192);
    EXPECT_EQ(run(*dsp, left, left)[0], scaled(left, 1.5f));
}

TEST_F(SandboxedPluginDspTest, StateTravelsBetweenInstancesAndADeadInstanceKeepsItsLastState) {
    auto a = make("QuenlarTestGain");
    auto b = make("QuenlarTestGain");
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->setParam("Gain", 0.25f));
    const auto left = sine(128, 200.0);
    run(*a, left, left); // the change is applied with the next block
    const std::string state = a->getStateBase64();
    ASSERT_FALSE(state.empty());
    b->setStateBase64(state);
    EXPECT_EQ(run(*b, left, left)[0], scaled(left, 0.5f));

    b->testCrash();
    EXPECT_TRUE(eventually([&] { return !b->alive(); }));
    EXPECT_EQ(b->getStateBase64(), state) << "the cached state, without a request";
    EXPECT_EQ(run(*b, left, left)[0], left) << "passthrough once the host is seen ended";
    EXPECT_TRUE(b->dead());
    EXPECT_FALSE(b->setParam("Gain", 0.5f));
}

TEST_F(SandboxedPluginDspTest, AStateLeavesNoValueFromBeforeItWhateverItsHostDoes) {
    // (what happens to the host, and when: before the state is given or after
    // the plugin has taken it, before its values are read back)
    enum class Host { killedBefore, stoppedBefore, stoppedAfter };
    const Host cases[] = {Host::killedBefore, Host::stoppedBefore, Host::stoppedAfter};
    const auto left = sine(128, 300.0);
    auto source = make("QuenlarTestGain");
    ASSERT_TRUE(source);
    ASSERT_TRUE(source->setParam("Gain", 0.25f));
    run(*source, left, left); // audio has run: every instance made from here on has a host of its own
    const std::string state = source->getStateBase64();
    ASSERT_FALSE(state.empty());
    const json stated = source->params();
    std::string gainKey;
    for (const auto& [key, value] : stated.items())
        if (value.is_number() && std::abs(value.get<float>() - 0.25f) < 1e-6f)
            gainKey = key;
    ASSERT_FALSE(gainKey.empty()) << stated.dump();

    for (const Host how : cases) {
        SCOPED_TRACE(static_cast<int>(how));
        auto dsp = make("QuenlarTestGain");
        ASSERT_TRUE(dsp);
        ASSERT_NE(dsp->host(), source->host());
        ASSERT_TRUE(dsp->setParam("Gain", 0.75f));
        ASSERT_FLOAT_EQ(dsp->params().at(gainKey).get<float>(), 0.75f);
        const pid_t pid = dsp->host()->pid();
        if (how == Host::killedBefore) {
            ::kill(pid, SIGKILL);
            ASSERT_TRUE(eventually([&] { return !dsp->alive(); }));
        } else if (how == Host::stoppedBefore) {
            stopProcess(pid);
        }
        dsp->setStateBase64(state);
        if (how == Host::stoppedAfter)
            stopProcess(pid);
        // The host answers nothing now: the record may hold only what the
        // state set, or nothing for the gain, never the value the state replaced.
        const json now = dsp->params();
        if (now.contains(gainKey))
            EXPECT_FLOAT_EQ(now.at(gainKey).get<float>(), 0.25f) << now.dump();
        EXPECT_EQ(dsp->getStateBase64(), state);
        if (how != Host::killedBefore) {
            ::kill(pid, SIGCONT);
            EXPECT_TRUE(eventually([&] {
                const json resumed = dsp->params();
                return resumed.contains(gainKey) && std::abs(resumed.at(gainKey).get<float>() - 0.25f) < 1e-6f;
            })) << "resumed, the plugin reports the state's gain";
        }
    }
}

TEST_F(SandboxedPluginDspTest, InstancesOfOneMakerShareAHostUntilAudioRuns) {
    auto a = make("QuenlarTestGain");
    auto b = make("QuenlarTestGain");
    auto other = make("QuenlarTestDelay"); // another maker
    ASSERT_TRUE(a && b && other);
    EXPECT_EQ(a->host(), b->host());
    EXPECT_NE(a->host(), other->host());
    EXPECT_EQ(other->latencySamples(), 256);
    const auto left = sine(64, 100.0);
    run(*a, left, left);
    auto c = make("QuenlarTestGain");
    ASSERT_TRUE(c);
    EXPECT_NE(c->host(), a->host()) << "a host that has run audio takes no new instances";
    EXPECT_EQ(run(*b, left, left)[0], left) << "the first host keeps serving";
    auto isolated = make("QuenlarTestGain", true, true);
    ASSERT_TRUE(isolated);
    EXPECT_NE(isolated->host(), c->host()) << "an offline instance never shares";
}

TEST_F(SandboxedPluginDspTest, AKilledHostLeavesTheInstancePassingAudioThrough) {
    auto dsp = make("QuenlarTestGain");
    ASSERT_TRUE(dsp);
    ASSERT_TRUE(dsp->setParam("Gain", 0.25f));
    const auto left = sine(256, 700.0);
    ASSERT_EQ(run(*dsp, left, left)[0], scaled(left, 0.5f));
    ::kill(dsp->host()->pid(), SIGKILL);
    // Until a liveness check sees the host end, blocks are missed and pass through.
    EXPECT_EQ(run(*dsp, left, left)[0], left);
    EXPECT_TRUE(eventually([&] { return !dsp->alive(); })) << "reported missing";
    EXPECT_EQ(run(*dsp, left, left)[0], left);
    EXPECT_TRUE(dsp->dead());
}

TEST_F(SandboxedPluginDspTest, AStoppedHostShowsTheDeadlineSequenceAndIsWaitedForNoMoreAfter400Misses) {
    auto dsp = make("QuenlarTestGain", true, false, SandboxDeadlines{});
    ASSERT_TRUE(dsp);
    ASSERT_TRUE(dsp->setParam("Gain", 0.25f));
    const auto a = sine(256, 500.0), b = std::vector<float>(256, 0.25f);
    run(*dsp, a, a); // the host has the instance and the change
    const pid_t pid = dsp->host()->pid();

    stopProcess(pid);
    std::vector<double> waitedMs;
    auto missOnce = [&](const std::vector<float>& in) {
        const auto t0 = Clock::now();
        EXPECT_EQ(run(*dsp, in, in)[0], in) << "a missed block passes through";
        waitedMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    };
    missOnce(a);
    EXPECT_EQ(dsp->missesInRow(), 1);
    EXPECT_FALSE(dsp->degraded()) << "the first miss changes nothing else";
    missOnce(b); // the first block is still out: this one waits for it, then passes through
    EXPECT_EQ(dsp->missesInRow(), 2);
    EXPECT_TRUE(dsp->degraded());
    // A miss is declared only once its deadline has passed: 50 ms twice, then 0.2 ms.
    EXPECT_GE(waitedMs[0], 50.0);
    EXPECT_GE(waitedMs[1], 50.0);
    for (int i = 2; i < 399; ++i)
        missOnce(b);
    EXPECT_GE(waitedMs[2], 0.2);
    EXPECT_EQ(dsp->missesInRow(), 399);
    EXPECT_FALSE(dsp->overdue()) << "399 misses still wait";
    missOnce(b);
    EXPECT_TRUE(dsp->overdue()) << "after the 400th miss in a row no block waits for the host";
    EXPECT_FALSE(dsp->dead()) << "a stopped host is not given up for being stopped";
    EXPECT_TRUE(dsp->alive());
    missOnce(b);
    ::kill(pid, SIGCONT);
    // Resumed, it answers the block still out, and the blocks after it are its own again.
    const auto played = scaled(b, 0.5f);
    EXPECT_TRUE(eventually([&] { return run(*dsp, b, b)[0] == played; })) << "plays again once resumed";
    EXPECT_FALSE(dsp->overdue());
    EXPECT_EQ(dsp->missesInRow(), 0);
    // Recorded for the report, never asserted: the first two waits, then one degraded wait.
    RecordProperty("firstMissMs", std::to_string(waitedMs[0]));
    RecordProperty("secondMissMs", std::to_string(waitedMs[1]));
    RecordProperty("degradedMissMs", std::to_string(waitedMs[2]));
}

TEST_F(SandboxedPluginDspTest, ALateResultIsNeverReadAsALaterBlocksAudio) {
    // A short healthy deadline; misses still depend only on the stopped host.
    SandboxDeadlines deadlines;
    deadlines.healthy = std::chrono::milliseconds(20);
    deadlines.degraded = std::chrono::milliseconds(20);
    auto dsp = make("QuenlarTestGain", true, false, deadlines);
    ASSERT_TRUE(dsp);
    ASSERT_TRUE(dsp->setParam("Gain", 0.25f));
    const auto a = sine(256, 500.0), b = std::vector<float>(256, 0.25f);
    run(*dsp, a, a);
    const pid_t pid = dsp->host()->pid();
    stopProcess(pid);
    EXPECT_EQ(run(*dsp, a, a)[0], a); // missed; the host still holds block a
    EXPECT_EQ(run(*dsp, b, b)[0], b); // missed while a is still out
    ::kill(pid, SIGCONT);
    // Every block now comes back either passed through or processed: never as block a's result.
    ASSERT_TRUE(eventually([&] {
        const auto out = run(*dsp, b, b)[0];
        EXPECT_TRUE(out == b || out == scaled(b, 0.5f)) << "a late result leaked into a later block";
        return out == scaled(b, 0.5f);
    }));
    EXPECT_EQ(dsp->missesInRow(), 0);
    EXPECT_FALSE(dsp->degraded()) << "one answer in time restores the long deadline";
}

TEST_F(SandboxedPluginDspTest, OfflineInstancesWaitForASlowHostAndCountMissesOnlyWhenItEnds) {
    auto dsp = make("QuenlarTestGain", true, true);
    ASSERT_TRUE(dsp);
    ASSERT_TRUE(dsp->setParam("Gain", 0.25f));
    const auto left = sine(256, 900.0);
    ASSERT_EQ(run(*dsp, left, left)[0], scaled(left, 0.5f));
    const pid_t pid = dsp->host()->pid();
    stopProcess(pid);
    std::thread resume([pid] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // six live deadlines
        ::kill(pid, SIGCONT);
    });
    const double cpuBefore = threadCpuSeconds();
    EXPECT_EQ(run(*dsp, left, left)[0], scaled(left, 0.5f)) << "a slow host is waited for";
    const double cpuWaiting = threadCpuSeconds() - cpuBefore;
    resume.join();
    EXPECT_EQ(dsp->missedBlocks(), 0u);
    // The wait lasted the 300 ms the host was stopped: asleep, not spinning or polling, it took
    // hardly any CPU (a thread that spun through it would have taken up to all 300 ms).
    EXPECT_LT(cpuWaiting, 0.1);

    ::kill(pid, SIGKILL);
    EXPECT_EQ(run(*dsp, left, left)[0], left);
    EXPECT_EQ(dsp->missedBlocks(), 1u);
}

TEST_F(SandboxedPluginDspTest, AnOfflineInstanceFailsAtItsFirstMissAndNeverTakesALateAnswer) {
    // Two ways an offline block goes unanswered; either fails the instance for good.
    struct Case {
        const char* name;
        bool kill; // kill the host, or stop it past the deadline and let it answer late
        const char* cause;
    };
    for (const Case& c : {Case{"stalled", false, "it missed its deadline"},
                          Case{"killed", true, "its plugin host ended"}}) {
        SCOPED_TRACE(c.name);
        SandboxDeadlines deadlines = relaxed();
        deadlines.offline = std::chrono::milliseconds(200);
        auto dsp = make("QuenlarTestGain", true, true, deadlines);
        ASSERT_TRUE(dsp);
        ASSERT_TRUE(dsp->setParam("Gain", 0.25f));
        const auto a = sine(256, 500.0), b = std::vector<float>(256, 0.25f);
        ASSERT_EQ(run(*dsp, a, a)[0], scaled(a, 0.5f));
        EXPECT_EQ(dsp->failure(), nullptr);
        const pid_t pid = dsp->host()->pid();
        if (c.kill) {
            ::kill(pid, SIGKILL);
        } else {
            stopProcess(pid);
        }
        EXPECT_EQ(run(*dsp, a, a)[0], a); // unanswered: passed through, and the instance fails
        ASSERT_NE(dsp->failure(), nullptr);
        EXPECT_STREQ(dsp->failure(), c.cause);
        EXPECT_TRUE(dsp->dead());
        if (!c.kill)
            ::kill(pid, SIGCONT); // block a's answer now comes, late
        // No later block is sent or read back: neither a's late result nor a processed b.
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(run(*dsp, b, b)[0], b);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_STREQ(dsp->failure(), c.cause) << "the first cause stays";
        EXPECT_EQ(dsp->missedBlocks(), 1u);
    }
}

TEST_F(SandboxedPluginDspTest, ALiveInstanceNeverReportsAFailure) {
    auto dsp = make("QuenlarTestGain");
    ASSERT_TRUE(dsp);
    const auto a = sine(256, 500.0);
    run(*dsp, a, a);
    ::kill(dsp->host()->pid(), SIGKILL);
    EXPECT_EQ(run(*dsp, a, a)[0], a);
    EXPECT_EQ(dsp->failure(), nullptr) << "live instances pass blocks through and carry on";
}

TEST(OfflineWaits, TheSettingSetsEveryLimitOrNone) {
    struct Case {
        const char* value; // null: unset
        OfflineWaits expected;
    };
    const OfflineWaits defaults{30'000, 300'000, 60'000};
    for (const Case& c : {Case{nullptr, defaults}, Case{"2500", {2500, 2500, 2500}}, Case{"1", {1, 1, 1}},
                          Case{"3600000", {3'600'000, 3'600'000, 3'600'000}}, Case{"3600001", defaults},
                          Case{"0", defaults}, Case{"-5", defaults}, Case{"12x", defaults}, Case{"", defaults},
                          Case{"abc", defaults}}) {
        if (c.value == nullptr)
            ::unsetenv("QUENLAR_PLUGIN_OFFLINE_TIMEOUT_MS");
        else
            ::setenv("QUENLAR_PLUGIN_OFFLINE_TIMEOUT_MS", c.value, 1);
        const OfflineWaits w = offlineWaits();
        EXPECT_EQ(w.blockMs, c.expected.blockMs) << (c.value ? c.value : "unset");
        EXPECT_EQ(w.loadMs, c.expected.loadMs) << (c.value ? c.value : "unset");
        EXPECT_EQ(w.prepareMs, c.expected.prepareMs) << (c.value ? c.value : "unset");
    }
    ::unsetenv("QUENLAR_PLUGIN_OFFLINE_TIMEOUT_MS");
}

TEST_F(SandboxedPluginDspTest, ARunIsReadBackByTheLengthsItWentOutIn) {
    // After the answer the exchange block is still the host's to write: a
    // host that rewrites a block's length must not make the engine copy more
    // than the block it sent into that block's memory.
    auto dsp = make("QuenlarTestGain", false, true);
    ASSERT_TRUE(dsp);
    dsp->prepare(kRate, 512);
    ASSERT_TRUE(dsp->setParam("Gain", 0.25f));
    constexpr int kBlock = 512;
    constexpr int kGuard = 2048;
    constexpr float kSentinel = -7.0f;
    std::vector<float> memory(2 * (kBlock + kGuard), kSentinel);
    float* channels[2] = {memory.data(), memory.data() + kBlock + kGuard};
    const auto input = sine(kBlock, 700.0);
    for (float* ch : channels)
        std::copy(input.begin(), input.end(), ch);
    const BlockRunBlock blocks[1] = {{channels, kBlock, PlayContext{}, 0}};
    dsp->startRun(blocks, 1, nullptr, 2);
    // The run audio lies in the exchange block, whose fields sit at fixed offsets before it.
    auto* region = reinterpret_cast<ShmRegion*>(reinterpret_cast<char*>(dsp->runAudio(0)) - offsetof(ShmRegion, run) -
                                                offsetof(ShmRun, audio0));
    ASSERT_TRUE(eventually([&] { return shmLoad(region->doneSeq) >= shmLoad(region->requestSeq); }));
    region->run.blocks[0].samples = kBlock + kGuard / 2;
    dsp->finishRun();
    for (float* ch : channels) {
        EXPECT_EQ(std::vector<float>(ch, ch + kBlock), scaled(input, 0.5f));
        EXPECT_EQ(std::vector<float>(ch + kBlock, ch + kBlock + kGuard), std::vector<float>(kGuard, kSentinel));
    }
}

TEST(EditorAnchorJson, OnlyAnAnchorWithAnAreaIsSent) {
    EXPECT_EQ(editorAnchorToJson({10, 20, 300, 200}), (json{{"x", 10}, {"y", 20}, {"width", 300}, {"height", 200}}));
    EXPECT_TRUE(editorAnchorToJson({10, 20, 0, 200}).is_null());
    EXPECT_TRUE(editorAnchorToJson({10, 20, 300, -1}).is_null());
}

} // namespace
} // namespace quenlar::engine
