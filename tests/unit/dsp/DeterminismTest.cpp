// The same input gives bit-identical output: from two separate instances, after a
// reset of the same instance, and whatever memory the instance was built in.

#include "DspTestSupport.h"

#include "engine/dsp/KernelPath.h"

#include <cstring>

namespace quenlar::engine::test {
namespace {

// Two tones, a click and noise, with a parameter change halfway, in 512-frame blocks.
std::vector<std::vector<float>> render(IDsp& dsp, const std::vector<std::pair<std::string, float>>& later) {
    const int frames = 48000;
    Buffer b(2, frames);
    b[0] = sine(220, 48000, frames, 0.6f);
    b[1] = sine(331, 48000, frames, 0.4f);
    std::uint32_t u = 99;
    for (int i = 0; i < frames; ++i) {
        u = u * 1664525u + 1013904223u;
        const float n = (static_cast<float>(u) / 2147483648.0f - 1.0f) * 0.05f;
        b[0][i] += n;
        b[1][i] -= n;
    }
    b[0][1000] = 1.0f;
    std::vector<float*> ptrs(2);
    for (int start = 0; start < frames; start += 512) {
        if (start == frames / 2)
            for (const auto& [name, value] : later)
                dsp.setParam(name, value);
        const int n = std::min(512, frames - start);
        ptrs[0] = b[0].data() + start;
        ptrs[1] = b[1].data() + start;
        dsp.process(ptrs.data(), 2, n);
    }
    return b.data;
}

// Each effect with settings away from its defaults, and a change made while it runs.
struct Setting {
    const char* type;
    std::vector<std::pair<std::string, float>> first, later;
};

const std::vector<Setting>& settings() {
    static const std::vector<Setting> s = {
        {"gain", {{"gainDb", -9}}, {{"gainDb", 4}}},
        {"utility", {{"invertPhase", 1}}, {{"mono", 1}}},
        {"eq", {{"lowGainDb", 6}, {"midGainDb", -4}}, {{"highGainDb", 9}, {"midFreq", 3000}}},
        {"compressor", {{"thresholdDb", -30}, {"ratio", 8}}, {{"makeupDb", 6}}},
        {"gate", {{"thresholdDb", -20}}, {{"releaseMs", 10}}},
        {"limiter", {{"ceilingDb", -12}}, {{"ceilingDb", -3}}},
        {"saturator", {{"driveDb", 24}, {"mix", 0.7f}}, {{"driveDb", 3}}},
        {"delay", {{"timeMs", 123.4f}, {"feedback", 0.8f}}, {{"timeMs", 300}}},
        {"reverb", {{"roomSize", 0.9f}, {"damping", 0.2f}, {"mix", 0.6f}}, {{"roomSize", 0.3f}}},
        {"chorus", {{"rateHz", 3}, {"depthMs", 12}}, {{"depthMs", 2}}},
        {"phaser", {{"rateHz", 2}, {"feedback", 0.8f}}, {{"depth", 0.2f}}},
        {"filter", {{"mode", 2}, {"resonance", 6}}, {{"cutoffHz", 300}}},
        {"tremolo", {{"rateHz", 11}, {"stereoPhaseDeg", 90}}, {{"depth", 1}}},
        {"bitcrusher", {{"bits", 5}, {"downsample", 3}}, {{"mix", 0.4f}}},
        {"widener", {{"width", 1.8f}, {"bassMonoHz", 150}}, {{"bassMonoHz", 0}}},
        {"loudness_meter", {}, {}},
        {"latency", {{"samples", 777}}, {{"samples", 12}}},
    };
    return s;
}

std::shared_ptr<IDsp> prepared(const Setting& s) {
    std::shared_ptr<IDsp> dsp = createDsp(s.type);
    dsp->prepare(48000, 8192);
    for (const auto& [name, value] : s.first)
        EXPECT_TRUE(dsp->setParam(name, value)) << name;
    dsp->reset();
    return dsp;
}

TEST(DspDeterminism, SameInputGivesBitIdenticalOutput) {
    for (const Setting& s : settings()) {
        SCOPED_TRACE(s.type);
        const std::shared_ptr<IDsp> a = prepared(s);
        const json startParams = a->params();
        const auto first = render(*a, s.later);

        // Leave freed memory full of a pattern, so a second instance built in reused
        // memory would show any state that prepare or reset forgot to set.
        for (int round = 0; round < 8; ++round) {
            std::vector<unsigned char> junk(1 << (12 + round));
            std::memset(junk.data(), 0x5A + round, junk.size());
            asm volatile("" : : "r"(junk.data()) : "memory"); // keep the stores
        }
        const std::shared_ptr<IDsp> b = prepared(s);
        EXPECT_EQ(render(*b, s.later), first);

        // The same instance after reset, its parameters set back to where they started.
        for (const auto& [name, value] : startParams.items())
            a->setParam(name, value.get<float>());
        a->reset();
        EXPECT_EQ(render(*a, s.later), first);
    }
}

// A call without channels moves time on (LFO phases, write positions, hold
// counters, smoothers) exactly as a call on silence would, and a call of zero or
// fewer samples changes nothing. The reverb is the exception the rule allows: with
// no channels only its smoothers step, its lines stand still.
TEST(DspCallShape, CallsWithoutChannelsOrSamples) {
    for (const Setting& s : settings()) {
        SCOPED_TRACE(s.type);
        const std::string type = s.type;
        const std::shared_ptr<IDsp> silent = prepared(s);
        const std::shared_ptr<IDsp> none = prepared(s);
        const std::shared_ptr<IDsp> fresh = prepared(s);
        Buffer zeros(2, 1500);
        silent->process(zeros.channels(), 2, 1500);
        none->process(nullptr, 0, 1500);
        Buffer untouched(2, 16);
        untouched[0][0] = 0.5f;
        const Buffer before = untouched;
        fresh->process(untouched.channels(), 2, 0);
        fresh->process(untouched.channels(), 2, -3);
        EXPECT_EQ(untouched.data, before.data);

        const auto afterSilence = render(*silent, {});
        const auto afterNothing = render(*none, {});
        const auto fromStart = render(*fresh, {});
        if (type == "reverb") {
            EXPECT_EQ(afterNothing, fromStart);
        } else {
            EXPECT_EQ(afterNothing, afterSilence);
        }
        if (type == "tremolo" || type == "chorus" || type == "phaser")
            EXPECT_NE(afterSilence, fromStart); // their LFOs really moved on
    }
}

// The baseline and the AVX2/FMA forms of every effect's block loop give the same
// bits, for stereo calls and for calls on channel 0 alone.
TEST(DspKernelPaths, BothCompiledFormsGiveTheSameBits) {
    if (!cpuSupportsFma())
        GTEST_SKIP() << "this CPU has no AVX2/FMA form to compare";
    struct Restore {
        ~Restore() { chooseBestKernelPath(); }
    } restore;
    for (const Setting& s : settings()) {
        SCOPED_TRACE(s.type);
        std::vector<std::vector<std::vector<float>>> outputs;
        for (KernelPath path : {KernelPath::Baseline, KernelPath::Fma}) {
            ASSERT_TRUE(chooseKernelPath(path));
            ASSERT_EQ(kernelPath(), path);
            const std::shared_ptr<IDsp> dsp = prepared(s);
            outputs.push_back(render(*dsp, s.later));
            Buffer mono(1, 3000);
            mono[0] = sine(97, 48000, 3000, 0.9f);
            dsp->process(mono.channels(), 1, 3000);
            outputs.back().push_back(mono[0]);
        }
        ASSERT_EQ(outputs[0].size(), outputs[1].size());
        for (std::size_t c = 0; c < outputs[0].size(); ++c) {
            ASSERT_EQ(outputs[0][c].size(), outputs[1][c].size());
            EXPECT_EQ(std::memcmp(outputs[0][c].data(), outputs[1][c].data(), outputs[0][c].size() * sizeof(float)), 0)
                << "channel " << c;
        }
    }
}

TEST(DspDeterminism, EveryEffectIsCovered) {
    std::vector<std::string> covered;
    for (const Setting& s : settings())
        covered.push_back(s.type);
    for (const char* type : kBuiltInDspTypes)
        if (!createDsp(type)->isInstrument())
            EXPECT_NE(std::find(covered.begin(), covered.end(), type), covered.end()) << type;
}

} // namespace
} // namespace quenlar::engine::test
