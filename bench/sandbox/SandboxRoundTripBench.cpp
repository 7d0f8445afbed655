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
// the sandbox's lead over in process (sandbox minus in process) at both.
// Run in a release build:
//   bench_sandbox_roundtrip --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//   bench_sandbox_roundtrip --benchmark_filter=PacedPair
#include "engine/plugin_host/PluginDescription.h"
#include "engine/plugin_host/PluginHost.h"
#include "engine/plugin_host/SandboxedPluginDsp.h"
#include "tests/plugins/TestPluginCatalog.h"

#include <benchmark/benchmark.h>
#include <algorithm>
#include <chrono>
#include <thread>
#include <juce_events/juce_events.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

using namespace quenlar::engine;

struct Fixture {
    juce::ScopedJuceInitialiser_GUI juce;
    std::unique_ptr<juce::TemporaryFile> dir = std::make_unique<juce::TemporaryFile>();
    PluginHost host;
    std::shared_ptr<HostedPluginDsp> inProcess;
    std::shared_ptr<SandboxedPluginDsp> sandboxed;

    Fixture() {
        std::signal(SIGPIPE, SIG_IGN);
        dir->getFile().createDirectory();
        const std::string db = dir->getFile().getChildFile("plugins.json").getFullPathName().toStdString();
        const std::string bundle = quenlar::testplugins::bundlePath("QuenlarTestGain");
        quenlar::testplugins::writeDatabase(db, {bundle});
        host.loadDb(db);
        const auto types = quenlar::testplugins::probe(bundle);
        const std::string identifier = types.at(0).createIdentifierString().toStdString();
        std::string error;
        // The plugin host makes sandboxed instances while sandboxing is on; the
        // in-process side of the comparison is made with it off.
        ::setenv("QUENLAR_PLUGIN_SANDBOX", "0", 1);
        inProcess = host.instantiate(identifier, error, false);
        sandboxed = SandboxedPluginDsp::create(describePlugin(types.at(0)), identifier, error, false);
        if (!inProcess || !sandboxed)
            throw std::runtime_error("test gain not loaded: " + error);
        inProcess->prepare(48000.0, 1024);
        sandboxed->prepare(48000.0, 1024);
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

BENCHMARK(BM_InProcessGain)->Arg(64)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SandboxedGain)->Arg(64)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SandboxedGainPaced)->Arg(64)->Arg(128)->Arg(512)->UseManualTime()->Iterations(1500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PacedPair)->Arg(64)->Arg(128)->Arg(512)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
