// What the check made before a plugin state is parsed costs, beside the parse
// that JUCE's reader (the plugin's, or our VST3 instance's) then makes of the
// same bytes anyway: VST3 states holding a JUCE-made plugin's chunk with 16,
// 1,000 and 100,000 parameters (about 1 KB, 60 KB and 6 MB).
//
//   plugin_state_check_bench [--benchmark_repetitions=5 ...]
#include "engine/plugin_host/PluginStateCheck.h"

#include <benchmark/benchmark.h>
#include <juce_audio_processors/juce_audio_processors.h>

namespace {

using namespace quenlar::engine;

juce::MemoryBlock vst3State(int parameters) {
    juce::XmlElement inner("PluginState");
    for (int k = 0; k < parameters; ++k)
        inner.createNewChildElement("PARAM")->setAttribute("id", "param" + juce::String(k));
    juce::MemoryBlock chunk;
    juce::AudioProcessor::copyXmlToBinary(inner, chunk);
    juce::XmlElement state("VST3PluginState");
    state.createNewChildElement("IComponent")->addTextElement(chunk.toBase64Encoding());
    juce::MemoryBlock out;
    juce::AudioProcessor::copyXmlToBinary(state, out);
    return out;
}

void check(benchmark::State& state) {
    const juce::MemoryBlock bytes = vst3State(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(checkPluginState(bytes.getData(), bytes.getSize()));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.getSize()));
}

// What a plugin's reader does with the same state: the outer XML, then its chunk's.
void readerParse(benchmark::State& state) {
    const juce::MemoryBlock bytes = vst3State(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto outer = juce::AudioProcessor::getXmlFromBinary(bytes.getData(), static_cast<int>(bytes.getSize()));
        juce::MemoryBlock chunk;
        chunk.fromBase64Encoding(outer->getChildByName("IComponent")->getAllSubText());
        benchmark::DoNotOptimize(juce::AudioProcessor::getXmlFromBinary(chunk.getData(), static_cast<int>(chunk.getSize())));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.getSize()));
}

BENCHMARK(check)->Arg(16)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(readerParse)->Arg(16)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
