// Cost per block of the test gain effect run in a plugin host process (the
// block through shared memory and back) beside the same effect in process, at
// 64, 256 and 1024 samples of two channels. Run in a release build:
//   bench_sandbox_roundtrip --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include "engine/plugin_host/PluginDescription.h"
#include "engine/plugin_host/PluginHost.h"
#include "engine/plugin_host/SandboxedPluginDsp.h"
#include "tests/plugins/TestPluginCatalog.h"

#include <benchmark/benchmark.h>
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

BENCHMARK(BM_InProcessGain)->Arg(64)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SandboxedGain)->Arg(64)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
