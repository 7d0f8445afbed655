// Cost per block of the test gain effect run in a plugin host process (the
// block through shared memory and back) beside the same effect in process, at
// 64, 256 and 1024 samples of two channels; then the sandboxed effect paced as
// an audio device calls it (one block per block duration at 48 kHz, so the
// host's workers wait between blocks), at 64, 128 and 512 samples, where only
// the block's own round trip is timed (median and 99th percentile per block);
// then both paced in one run (BM_PacedPair): at every period the in-process
// effect and the sandboxed one each process the period's block, taking turns
// at going first, so both see the same pacing, the same clock and the same
// load. Its counters: each side's median and 99th percentile block time, and
// the sandbox's lead over in process (sandbox minus in process) at both. Its
// second argument 1 runs the caller at SCHED_FIFO 10, as JACK runs a client's
// process thread (a device wakes it on time); 0 leaves it a normal thread.
// BM_Burst: bursts of 258 blocks of 512 back to back after an idle gap (none,
// 20 ms, 1 s), as a device that starts again after a pause; each burst's
// per-block mean and its slowest block, sandboxed and in process, medians over
// the bursts. BM_BackToBack: blocks of 512 back to back for a while, with the
// host's share of one CPU over that time (its threads' CPU time over the wall
// time, the watch included) and the engine thread's, for the host with its
// watch (QUENLAR_PLUGIN_HOST_WATCH unset) and one without ("0"); run it under
// `taskset -c 0,1` for two CPUs. BM_OfflineRunTurns: what one exchange of a
// run of 64 blocks costs an offline render.
// Run in a release build:
//   bench_sandbox_roundtrip --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//   bench_sandbox_roundtrip --benchmark_filter=PacedPair
#include "engine/platform/RealtimeThread.h"
#include "engine/plugin_host/PluginDescription.h"
#include "engine/plugin_host/PluginHost.h"
#include "engine/plugin_host/SandboxedPluginDsp.h"
#include "tests/plugins/TestPluginCatalog.h"

#include <benchmark/benchmark.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <thread>
#include <juce_events/juce_events.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <pthread.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <memory>
#include <utility>
#include <vector>

namespace {

using namespace quenlar::engine;

struct Fixture {
    juce::ScopedJuceInitialiser_GUI juce;
    std::unique_ptr<juce::TemporaryFile> dir = std::make_unique<juce::TemporaryFile>();
    PluginHost host;
    std::shared_ptr<HostedPluginDsp> inProcess;
    std::shared_ptr<SandboxedPluginDsp> sandboxed;
    std::shared_ptr<SandboxedPluginDsp> unwatched; // in a host of its own whose workers keep no watch
    std::vector<juce::PluginDescription> types;
    std::string identifier;

    Fixture() {
        std::signal(SIGPIPE, SIG_IGN);
        dir->getFile().createDirectory();
        const std::string db = dir->getFile().getChildFile("plugins.json").getFullPathName().toStdString();
        const std::string bundle = quenlar::testplugins::bundlePath("QuenlarTestGain");
        quenlar::testplugins::writeDatabase(db, {bundle});
        host.loadDb(db);
        types = quenlar::testplugins::probe(bundle);
        identifier = types.at(0).createIdentifierString().toStdString();
        std::string error;
        // The plugin host makes sandboxed instances while sandboxing is on; the
        // in-process side of the comparison is made with it off.
        ::setenv("QUENLAR_PLUGIN_SANDBOX", "0", 1);
        inProcess = host.instantiate(identifier, error, false);
        // Each sandboxed instance in a host of its own; the second host keeps no watch.
        ::setenv("QUENLAR_PLUGIN_SANDBOX_GROUP", "instance", 1);
        sandboxed = SandboxedPluginDsp::create(describePlugin(types.at(0)), identifier, error, false);
        ::setenv("QUENLAR_PLUGIN_HOST_WATCH", "0", 1);
        unwatched = SandboxedPluginDsp::create(describePlugin(types.at(0)), identifier, error, false);
        ::unsetenv("QUENLAR_PLUGIN_HOST_WATCH");
        if (!inProcess || !sandboxed || !unwatched)
            throw std::runtime_error("test gain not loaded: " + error);
        inProcess->prepare(48000.0, 1024);
        sandboxed->prepare(48000.0, 1024);
        unwatched->prepare(48000.0, 1024);
    }
    ~Fixture() { dir->getFile().deleteRecursively(); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void runBlocks(benchmark::State& state, IDsp& dsp) {
    const int n = static_cast<int>(state.range(0));
    std::vector<float> left(static_cast<std::size_t>(n), 0.25f), right(left);
    float* channels[2] = {left.data(), right.data()};
    for (auto _ : state) {
        dsp.process(channels, 2, n);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_InProcessGain(benchmark::State& state) { runBlocks(state, *fixture().inProcess); }
void BM_SandboxedGain(benchmark::State& state) {
    runBlocks(state, *fixture().sandboxed);
    state.counters["missed"] = static_cast<double>(fixture().sandboxed->missedBlocks());
}

// One block per block duration at 48 kHz; each iteration's time is its block's round trip alone.
void BM_SandboxedGainPaced(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const int n = static_cast<int>(state.range(0));
    SandboxedPluginDsp& dsp = *fixture().sandboxed;
    std::vector<float> left(static_cast<std::size_t>(n), 0.25f), right(left);
    float* channels[2] = {left.data(), right.data()};
    const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(n) * 1000000000 / 48000);
    const std::uint64_t missedBefore = dsp.missedBlocks();
    std::vector<double> blockUs;
    blockUs.reserve(static_cast<std::size_t>(state.max_iterations));
    Clock::time_point due = Clock::now() + period;
    for (auto _ : state) {
        std::this_thread::sleep_until(due);
        due += period;
        const Clock::time_point start = Clock::now();
        dsp.process(channels, 2, n);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        blockUs.push_back(seconds * 1e6);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["missed"] = static_cast<double>(dsp.missedBlocks() - missedBefore);
    // The block time's median and 99th percentile: the mean hides a few slow blocks.
    std::sort(blockUs.begin(), blockUs.end());
    if (!blockUs.empty()) {
        state.counters["median_us"] = blockUs[blockUs.size() / 2];
        state.counters["p99_us"] = blockUs[blockUs.size() * 99 / 100];
    }
}

// While it lives, the calling thread runs at SCHED_FIFO 10 when asked and
// granted (JACK's default for a client's process thread); then back as it was.
struct CallerPriority {
    bool realtime = false;
    int policy = SCHED_OTHER;
    sched_param before{};
    explicit CallerPriority(bool wanted) {
        pthread_getschedparam(pthread_self(), &policy, &before);
        realtime = wanted && RealtimeThread::promoteCurrentThread(10);
    }
    ~CallerPriority() {
        if (realtime)
            pthread_setschedparam(pthread_self(), policy, &before);
    }
    CallerPriority(const CallerPriority&) = delete;
    CallerPriority& operator=(const CallerPriority&) = delete;
};

// The median and 99th percentile of block times (µs); sorts them.
struct BlockTimes {
    double median = 0.0;
    double p99 = 0.0;
};

BlockTimes summarise(std::vector<double>& blockUs) {
    std::sort(blockUs.begin(), blockUs.end());
    if (blockUs.empty())
        return {};
    return {blockUs[blockUs.size() / 2], blockUs[blockUs.size() * 99 / 100]};
}

// The in-process effect and the sandboxed one, paced together: one period per
// iteration, both process the period's block (the same input), the one that
// goes first alternating. Each block's own time is recorded.
void BM_PacedPair(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const int n = static_cast<int>(state.range(0));
    const CallerPriority caller(state.range(1) != 0);
    if (state.range(1) != 0 && !caller.realtime) {
        state.SkipWithError("the caller could not be made real-time");
        return;
    }
    IDsp& inProcess = *fixture().inProcess;
    SandboxedPluginDsp& sandboxed = *fixture().sandboxed;
    std::vector<float> left(static_cast<std::size_t>(n)), right(left);
    float* channels[2] = {left.data(), right.data()};
    const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(n) * 1000000000 / 48000);
    const std::uint64_t missedBefore = sandboxed.missedBlocks();
    std::vector<double> inProcessUs, sandboxedUs;
    inProcessUs.reserve(static_cast<std::size_t>(state.max_iterations));
    sandboxedUs.reserve(static_cast<std::size_t>(state.max_iterations));
    auto timeBlock = [&](IDsp& dsp, std::vector<double>& times) {
        std::fill(left.begin(), left.end(), 0.25f);
        std::fill(right.begin(), right.end(), -0.25f);
        const Clock::time_point start = Clock::now();
        dsp.process(channels, 2, n);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        times.push_back(seconds * 1e6);
        benchmark::ClobberMemory();
        return seconds;
    };
    bool inProcessFirst = true;
    Clock::time_point due = Clock::now() + period;
    for (auto _ : state) {
        std::this_thread::sleep_until(due);
        due += period;
        double seconds = 0.0;
        if (inProcessFirst) {
            timeBlock(inProcess, inProcessUs);
            seconds = timeBlock(sandboxed, sandboxedUs);
        } else {
            seconds = timeBlock(sandboxed, sandboxedUs);
            timeBlock(inProcess, inProcessUs);
        }
        inProcessFirst = !inProcessFirst;
        state.SetIterationTime(seconds);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["missed"] = static_cast<double>(sandboxed.missedBlocks() - missedBefore);
    const BlockTimes own = summarise(inProcessUs);
    const BlockTimes hosted = summarise(sandboxedUs);
    state.counters["inproc_median_us"] = own.median;
    state.counters["inproc_p99_us"] = own.p99;
    state.counters["sandbox_median_us"] = hosted.median;
    state.counters["sandbox_p99_us"] = hosted.p99;
    state.counters["lead_median_us"] = hosted.median - own.median;
    state.counters["lead_p99_us"] = hosted.p99 - own.p99;
}

// CPU time (user + system) of every thread of process `pid` so far, in seconds.
double processCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return 0.0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0.0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) // utime, stime
            ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double threadCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// One burst per iteration: the gap (range(0) ms) idle, then 258 blocks of 512
// back to back through the sandboxed effect and then through the in-process one.
void BM_Burst(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    constexpr int kBlocks = 258, kSamples = 512;
    const auto gap = std::chrono::milliseconds(state.range(0));
    IDsp& inProcess = *fixture().inProcess;
    SandboxedPluginDsp& sandboxed = *fixture().sandboxed;
    std::vector<float> left(kSamples, 0.25f), right(left);
    float* channels[2] = {left.data(), right.data()};
    const std::uint64_t missedBefore = sandboxed.missedBlocks();
    std::vector<double> sandboxMean, sandboxMax, inProcessMean;
    auto burst = [&](IDsp& dsp, std::vector<double>& means, std::vector<double>* slowest) {
        double total = 0.0, worst = 0.0;
        for (int b = 0; b < kBlocks; ++b) {
            const Clock::time_point start = Clock::now();
            dsp.process(channels, 2, kSamples);
            const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
            total += us;
            worst = std::max(worst, us);
        }
        means.push_back(total / kBlocks);
        if (slowest != nullptr)
            slowest->push_back(worst);
        return total;
    };
    for (auto _ : state) {
        std::this_thread::sleep_for(gap);
        const double us = burst(sandboxed, sandboxMean, &sandboxMax);
        burst(inProcess, inProcessMean, nullptr);
        state.SetIterationTime(us * 1e-6);
    }
    auto median = [](std::vector<double>& v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    state.counters["missed"] = static_cast<double>(sandboxed.missedBlocks() - missedBefore);
    state.counters["sandbox_block_us"] = median(sandboxMean);
    state.counters["inproc_block_us"] = median(inProcessMean);
    state.counters["sandbox_max_block_us"] = sandboxMax.empty() ? 0.0 : *std::max_element(sandboxMax.begin(), sandboxMax.end());
    state.counters["sandbox_median_max_us"] = median(sandboxMax);
}

// Blocks of 512 back to back for the iteration count; range(0) 1: the host
// with a watch, 0: the host without. The host's and this thread's CPU share.
void BM_BackToBack(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    constexpr int kSamples = 512;
    SandboxedPluginDsp& dsp = state.range(0) != 0 ? *fixture().sandboxed : *fixture().unwatched;
    std::vector<float> left(kSamples, 0.25f), right(left);
    float* channels[2] = {left.data(), right.data()};
    const std::uint64_t missedBefore = dsp.missedBlocks();
    const double hostBefore = processCpuSeconds(dsp.host()->pid());
    const double ownBefore = threadCpuSeconds();
    const Clock::time_point start = Clock::now();
    for (auto _ : state) {
        dsp.process(channels, 2, kSamples);
        benchmark::ClobberMemory();
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetItemsProcessed(state.iterations());
    state.counters["missed"] = static_cast<double>(dsp.missedBlocks() - missedBefore);
    state.counters["host_cpu_share"] = (processCpuSeconds(dsp.host()->pid()) - hostBefore) / wall;
    state.counters["engine_cpu_share"] = (threadCpuSeconds() - ownBefore) / wall;
}

// Offline instances of the test gain (each in a host of its own, as an
// offline render makes them) and as many in process, prepared for blocks of
// 512.
struct TurnTakers {
    static constexpr int kSamples = 512;
    std::vector<std::shared_ptr<SandboxedPluginDsp>> offline;
    std::vector<std::shared_ptr<HostedPluginDsp>> local;

    explicit TurnTakers(int count) { grow(count); }
    void grow(int count) {
        Fixture& f = fixture();
        while (static_cast<int>(offline.size()) < count) {
            std::string error;
            offline.push_back(SandboxedPluginDsp::create(describePlugin(f.types.at(0)), f.identifier, error, true));
            local.push_back(f.host.instantiate(f.identifier, error, false));
            if (!offline.back() || !local.back())
                throw std::runtime_error("test gain not loaded: " + error);
            offline.back()->prepare(48000.0, kSamples);
            local.back()->prepare(48000.0, kSamples);
        }
    }

    // Per iteration, the first `count` offline instances take `step` in
    // turn, then as many in process; each step timed. Sets the medians and
    // 99th percentiles of both and the blocks the offline ones missed, and
    // returns the two medians (offline, in process).
    template <typename Step, typename After>
    std::pair<double, double> takeTurns(benchmark::State& state, int count, Step step, After afterRound) {
        using Clock = std::chrono::steady_clock;
        std::vector<double> hostedUs, ownUs;
        const std::uint64_t before = offlineSandboxMisses();
        auto timed = [&](IDsp& dsp, std::vector<double>& times) {
            const Clock::time_point start = Clock::now();
            step(dsp);
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            times.push_back(seconds * 1e6);
            return seconds;
        };
        for (auto _ : state) {
            double seconds = 0.0;
            for (int i = 0; i < count; ++i)
                seconds += timed(*offline[static_cast<std::size_t>(i)], hostedUs);
            for (int i = 0; i < count; ++i)
                timed(*local[static_cast<std::size_t>(i)], ownUs);
            afterRound();
            state.SetIterationTime(seconds);
        }
        const BlockTimes hosted = summarise(hostedUs), own = summarise(ownUs);
        state.counters["missed"] = static_cast<double>(offlineSandboxMisses() - before);
        state.counters["sandbox_median_us"] = hosted.median;
        state.counters["sandbox_p99_us"] = hosted.p99;
        state.counters["inproc_median_us"] = own.median;
        state.counters["inproc_p99_us"] = own.p99;
        return {hosted.median, own.median};
    }
};

// Offline instances taking blocks of 512 in turn, range(0) of them, as a
// render with one insert per track does with one mix thread; beside as many
// in-process ones. Each block's time; medians, 99th percentiles and the ratio
// of the medians.
void BM_OfflineTurns(benchmark::State& state) {
    constexpr int kSamples = TurnTakers::kSamples;
    const int count = static_cast<int>(state.range(0));
    static TurnTakers takers(0);
    takers.grow(count);
    std::vector<float> left(kSamples, 0.25f), right(left);
    float* channels[2] = {left.data(), right.data()};
    const auto [hosted, own] = takers.takeTurns(
        state, count, [&](IDsp& dsp) { dsp.process(channels, 2, kSamples); }, [] {});
    state.counters["ratio_median"] = own > 0.0 ? hosted / own : 0.0;
}

// Offline instances taking runs of 64 blocks of 512 in turn (one exchange
// each, as a render's chain of sandboxed inserts makes them), range(0) of
// them, beside as many in-process ones that take the same runs block by
// block. Each run's time; medians, 99th percentiles, and the sandbox's cost
// per run beyond in process.
void BM_OfflineRunTurns(benchmark::State& state) {
    constexpr int kSamples = TurnTakers::kSamples;
    constexpr int kBlocks = 64;
    const int count = static_cast<int>(state.range(0));
    TurnTakers takers(count);
    if (takers.offline.front()->runBlocks(kSamples) < kBlocks)
        throw std::runtime_error("offline instances take shorter runs than the bench's");
    std::vector<float> audio(2 * kBlocks * kSamples, 0.25f);
    std::vector<std::array<float*, 2>> pairs(kBlocks);
    std::vector<BlockRunBlock> blocks(kBlocks);
    for (int k = 0; k < kBlocks; ++k) {
        pairs[static_cast<std::size_t>(k)] = {audio.data() + 2 * k * kSamples, audio.data() + (2 * k + 1) * kSamples};
        blocks[static_cast<std::size_t>(k)] = BlockRunBlock{pairs[static_cast<std::size_t>(k)].data(), kSamples,
                                                            PlayContext{}, 0};
    }
    const auto [hosted, own] = takers.takeTurns(
        state, count, [&](IDsp& dsp) { dsp.processRun(blocks.data(), kBlocks, nullptr, 2); },
        [&] { std::fill(audio.begin(), audio.end(), 0.25f); });
    state.counters["beyond_us"] = hosted - own;
}

BENCHMARK(BM_InProcessGain)->Arg(64)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SandboxedGain)->Arg(64)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SandboxedGainPaced)->Arg(64)->Arg(128)->Arg(512)->UseManualTime()->Iterations(1500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PacedPair)->ArgsProduct({{64, 128, 512}, {0, 1}})->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PacedPair)->ArgsProduct({{1024}, {0, 1}})->UseManualTime()->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Burst)->Arg(0)->Arg(20)->UseManualTime()->Iterations(40)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Burst)->Arg(1000)->UseManualTime()->Iterations(12)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OfflineRunTurns)->Arg(1)->Arg(4)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OfflineTurns)->Arg(1)->Arg(4)->UseManualTime()->Iterations(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BackToBack)->Arg(1)->Arg(0)->Iterations(500000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
