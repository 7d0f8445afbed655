// Parameter tables, setParam clamping, params(), the factory and the catalogue.

#include "DspTestSupport.h"

#include "engine/dsp/DspCatalog.h"

#include <limits>

namespace quenlar::engine::test {
namespace {

// One row of the expected table: a parameter name with its range and default, all single precision
// like the values the catalogue must report.
struct ExpectedParam {
    const char* name;
    float min, max, def;
};
// A processor type with its parameters in the order the catalogue and params() give them.
struct ExpectedType {
    const char* type;
    std::vector<ExpectedParam> params;
};

// The published parameter table, in catalogue and table order.
const std::vector<ExpectedType>& publishedTable() {
    // Built once on first use and shared by every test; order matters because the catalogue is
    // checked by index. It holds 23 types and 72 parameters in all, the counts asserted below.
    static const std::vector<ExpectedType> table = {
        {"gain", {{"gainDb", -60, 24, 0}}},
        {"utility", {{"gainDb", -60, 24, 0}, {"invertPhase", 0, 1, 0}, {"mono", 0, 1, 0}}},
        {"eq",
         {{"lowGainDb", -24, 24, 0},
          {"lowFreq", 20, 1000, 120},
          {"midGainDb", -24, 24, 0},
          {"midFreq", 100, 10000, 1000},
          {"midQ", 0.2f, 8, 0.9f},
          {"highGainDb", -24, 24, 0},
          {"highFreq", 1000, 20000, 8000}}},
        {"compressor",
         {{"thresholdDb", -60, 0, -18},
          {"ratio", 1, 20, 4},
          {"attackMs", 0.1f, 200, 10},
          {"releaseMs", 5, 2000, 120},
          {"makeupDb", 0, 24, 0}}},
        {"gate", {{"thresholdDb", -80, 0, -50}, {"attackMs", 0.1f, 100, 1}, {"releaseMs", 5, 2000, 100}}},
        {"limiter", {{"ceilingDb", -30, 0, -0.3f}, {"releaseMs", 10, 1000, 80}}},
        {"saturator", {{"driveDb", 0, 36, 6}, {"mix", 0, 1, 1}}},
        {"delay", {{"timeMs", 1, 2000, 350}, {"feedback", 0, 0.95f, 0.35f}, {"mix", 0, 1, 0.3f}}},
        {"reverb", {{"roomSize", 0, 1, 0.5f}, {"damping", 0, 1, 0.4f}, {"mix", 0, 1, 0.25f}}},
        {"chorus", {{"rateHz", 0.05f, 8, 0.8f}, {"depthMs", 0.5f, 15, 5}, {"mix", 0, 1, 0.5f}}},
        {"phaser", {{"rateHz", 0.05f, 8, 0.4f}, {"depth", 0, 1, 0.7f}, {"feedback", 0, 0.9f, 0.2f}, {"mix", 0, 1, 0.5f}}},
        {"filter", {{"mode", 0, 2, 0}, {"cutoffHz", 20, 20000, 1000}, {"resonance", 0.5f, 10, 0.7f}}},
        {"tremolo", {{"rateHz", 0.1f, 20, 5}, {"depth", 0, 1, 0.5f}, {"stereoPhaseDeg", 0, 180, 0}}},
        {"bitcrusher", {{"bits", 2, 16, 8}, {"downsample", 1, 50, 1}, {"mix", 0, 1, 1}}},
        {"widener", {{"width", 0, 2, 1.2f}, {"bassMonoHz", 0, 500, 0}}},
        {"loudness_meter", {}},
        {"synth", {{"gainDb", -24, 6, -6}, {"attackMs", 1, 200, 5}, {"releaseMs", 5, 2000, 80}}},
        {"keys", {{"gainDb", -24, 6, -6}, {"brightness", 0.2f, 4, 1.6f}, {"decayMs", 100, 4000, 1200}, {"releaseMs", 5, 2000, 150}}},
        {"bass",
         {{"gainDb", -24, 6, -6},
          {"cutoffHz", 100, 8000, 900},
          {"resonance", 0.5f, 8, 1.2f},
          {"envDecayMs", 30, 2000, 300},
          {"sub", 0, 1, 0.5f},
          {"square", 0, 1, 0}}},
        {"pluck", {{"gainDb", -24, 6, -6}, {"damp", 0.9f, 0.999f, 0.995f}, {"brightness", 500, 12000, 4000}}},
        {"pad",
         {{"gainDb", -24, 6, -8},
          {"attackMs", 1, 4000, 800},
          {"releaseMs", 10, 8000, 1200},
          {"cutoffHz", 200, 12000, 1800},
          {"detune", 0, 0.02f, 0.007f}}},
        {"drumkit", {{"gainDb", -24, 6, -6}, {"tune", -12, 12, 0}, {"decay", 0.5f, 2, 1}}},
        {"latency", {{"samples", 0, 8192, 0}}},
    };
    return table;
}

TEST(DspCatalog, ListsEveryTypeInOrderWithItsParameterTable) {
    const json catalog = dspCatalogJson();
    const auto& expected = publishedTable();
    ASSERT_TRUE(catalog.is_array());
    // The size is asserted before the loop because the loop indexes catalog[t] for every expected
    // type.
    ASSERT_EQ(catalog.size(), 23u);
    std::size_t total = 0;
    for (std::size_t t = 0; t < expected.size(); ++t) {
        const json& entry = catalog[t];
        SCOPED_TRACE(expected[t].type);
        // Each entry must carry exactly the two keys "type" and "params", and each parameter below
        // exactly four.
        EXPECT_EQ(entry.size(), 2u);
        EXPECT_EQ(entry.at("type"), expected[t].type);
        const json& params = entry.at("params");
        ASSERT_EQ(params.size(), expected[t].params.size());
        for (std::size_t p = 0; p < params.size(); ++p) {
            const ExpectedParam& e = expected[t].params[p];
            const json& actual = params[p];
            EXPECT_EQ(actual.size(), 4u);
            EXPECT_EQ(actual.at("name"), e.name);
            // Every bound and default must be a JSON float, even whole values such as 24, which is
            // written as 24.0.
            for (const char* key : {"min", "max", "default"})
                EXPECT_TRUE(actual.at(key).is_number_float()) << key;
            // Comparing with the float widened to double requires the catalogue to hold the
            // single-precision value: 0.9f, not the decimal 0.9.
            EXPECT_EQ(actual.at("min").get<double>(), static_cast<double>(e.min)) << e.name;
            EXPECT_EQ(actual.at("max").get<double>(), static_cast<double>(e.max)) << e.name;
            EXPECT_EQ(actual.at("default").get<double>(), static_cast<double>(e.def)) << e.name;
        }
        total += params.size();
    }
    EXPECT_EQ(total, 72u);
}

TEST(DspCatalog, PrintsSinglePrecisionValuesWidenedToDouble) {
    const json catalog = dspCatalogJson();
    // Keys print sorted (default, max, min, name) because the JSON object keeps them in key order.
    EXPECT_EQ(catalog[0].dump(), R"({"params":[{"default":0.0,"max":24.0,"min":-60.0,"name":"gainDb"}],"type":"gain"})");
    // -0.3f widened to double prints as -0.30000001192092896, proving the stored value is the
    // float and not the decimal -0.3.
    EXPECT_EQ(catalog[5]["params"][0]["default"].dump(), "-0.30000001192092896"); // limiter ceiling
    EXPECT_EQ(catalog[20]["params"][4]["default"].dump(), "0.007000000216066837"); // pad detune
    // A type without parameters still lists an empty array, not null.
    EXPECT_EQ(catalog[15]["params"].dump(), "[]");                                // loudness_meter
}

TEST(DspFactory, MakesExactlyTheBuiltInTypes) {
    const auto& expected = publishedTable();
    for (const ExpectedType& e : expected) {
        const std::shared_ptr<IDsp> dsp = createDsp(e.type);
        ASSERT_TRUE(dsp) << e.type;
        EXPECT_STREQ(dsp->type(), e.type);
        const std::string type = e.type;
        // Exactly these six types report as instruments; every other built-in type must report
        // false.
        const bool instrument = type == "synth" || type == "keys" || type == "bass" || type == "pluck" ||
                                type == "pad" || type == "drumkit";
        EXPECT_EQ(dsp->isInstrument(), instrument) << type;
        EXPECT_FALSE(dsp->bypassed.load()) << type;
        // Before any prepare call the processor reports a 44100 Hz rate; the cast reaches the
        // accessor through DspBase.
        EXPECT_EQ(static_cast<DspBase&>(*dsp).currentSampleRate(), 44100.0) << type;
    }
    // Only exact type names are made: a different case, a trailing space, an empty name,
    // plugin-style names and the bare prefix "loudness" all yield a null pointer.
    for (const char* unknown : {"Gain", "gain ", "", "plugin", "plugin:", "plugin:com.example.Verb", "loudness"})
        EXPECT_FALSE(createDsp(unknown)) << '"' << unknown << '"';
}

TEST(DspParams, FreshParamsAreTheDefaults) {
    EXPECT_EQ(createDsp("eq")->params().dump(),
              R"({"highFreq":8000.0,"highGainDb":0.0,"lowFreq":120.0,"lowGainDb":0.0,"midFreq":1000.0,"midGainDb":0.0,"midQ":0.8999999761581421})");
    EXPECT_EQ(createDsp("loudness_meter")->params().dump(), "{}");
}

TEST(DspParams, SetParamMatchesExactNamesAndClampsIntoRange) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* type;
        const char* name;
        float value;
        bool accepted;
        float stored; // value params() reports afterwards (the default when refused)
    };
    const Case cases[] = {
        {"gain", "gainDb", 100.0f, true, 24.0f},
        {"gain", "gainDb", -1000.0f, true, -60.0f},
        {"gain", "gainDb", -6.5f, true, -6.5f},
        {"gain", "gainDb", 24.0f, true, 24.0f},
        {"gain", "gainDb", nan, true, -60.0f},  // NaN is stored as the minimum
        {"gain", "gainDb", inf, true, 24.0f},
        {"gain", "gainDb", -inf, true, -60.0f},
        {"limiter", "ceilingDb", nan, true, -30.0f},
        {"gain", "GainDb", 3.0f, false, 0.0f},  // names are case-sensitive
        {"gain", "", 3.0f, false, 0.0f},
        {"gain", "gainDb ", 3.0f, false, 0.0f},
        {"gain", "gain", 3.0f, false, 0.0f},     // a prefix is not a match
        {"gain", "mix", 0.5f, false, 0.0f},      // another type's parameter
        {"filter", "mode", 1.4f, true, 1.4f},    // stored as given, rounded only when read
        {"delay", "feedback", 1.0f, true, 0.95f},
        {"latency", "samples", 99.9f, true, 99.9f},
        {"pluck", "damp", 0.0f, true, 0.9f},
    };
    // A fresh processor per case, so a refused name leaves params() equal to the defaults captured
    // just before.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + "." + c.name);
        const std::shared_ptr<IDsp> dsp = createDsp(c.type);
        const json before = dsp->params();
        EXPECT_EQ(dsp->setParam(c.name, c.value), c.accepted);
        const json after = dsp->params();
        // A refused name must return false and change no parameter.
        if (!c.accepted) {
            EXPECT_EQ(after, before);
            continue;
        }
        // Accepted values are clamped into range: NaN becomes the minimum, infinities the nearest
        // bound, and pluck's damp of 0 becomes 0.9.
        EXPECT_EQ(after.at(c.name).get<double>(), static_cast<double>(c.stored));
    }
}

TEST(DspParams, ValuesRoundTripThroughParamsIntoAFreshProcessor) {
    for (const ExpectedType& e : publishedTable()) {
        SCOPED_TRACE(e.type);
        const std::shared_ptr<IDsp> source = createDsp(e.type);
        for (std::size_t i = 0; i < e.params.size(); ++i) {
            const ExpectedParam& p = e.params[i];
            // A value inside the range that differs from the default.
            const float v = p.min + (p.max - p.min) * (0.31f + 0.07f * static_cast<float>(i));
            ASSERT_NE(v, p.def);
            ASSERT_TRUE(source->setParam(p.name, v));
        }
        const json saved = source->params();
        ASSERT_EQ(saved.size(), e.params.size());
        const std::shared_ptr<IDsp> copy = createDsp(e.type);
        for (const auto& [name, value] : saved.items())
            ASSERT_TRUE(copy->setParam(name, value.get<float>()));
        EXPECT_EQ(copy->params().dump(), saved.dump());
    }
}

TEST(DspPrepare, UnusableSampleRatesFallBackTo44100) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double given;
        double used;
    };
    // Rates from 8000 to 384000 inclusive are kept; anything outside, zero, negative, NaN or
    // infinite falls back to 44100.
    const Case cases[] = {{48000, 48000}, {8000, 8000},   {384000, 384000}, {7999, 44100}, {384001, 44100},
                          {0, 44100},     {-48000, 44100}, {nan, 44100},     {inf, 44100}, {1e12, 44100}};
    for (const char* type : kBuiltInDspTypes) {
        for (const Case& c : cases) {
            const std::shared_ptr<IDsp> dsp = createDsp(type);
            dsp->prepare(c.given, 8192);
            EXPECT_EQ(static_cast<DspBase&>(*dsp).currentSampleRate(), c.used) << type << " at " << c.given;
        }
    }
}

TEST(DspPrepare, FiltersPreparedWithABadRateBehaveAsAt44100) {
    struct Case {
        const char* type;
        std::vector<std::pair<const char*, float>> params;
    };
    const Case cases[] = {{"filter", {{"cutoffHz", 19000}, {"resonance", 8}}},
                          {"eq", {{"highFreq", 20000}, {"highGainDb", 12}, {"midFreq", 9000}, {"midQ", 8}}}};
    for (const Case& c : cases) {
        std::shared_ptr<IDsp> reference = createDsp(c.type);
        std::shared_ptr<IDsp> broken = createDsp(c.type);
        reference->prepare(44100, 8192);
        broken->prepare(std::numeric_limits<double>::quiet_NaN(), 8192);
        for (const auto& [name, value] : c.params) {
            reference->setParam(name, value);
            broken->setParam(name, value);
        }
        // Both are reset after the parameters are set, so the processing below starts from the
        // same state.
        reference->reset();
        broken->reset();
        Buffer a(2, 4096), b(2, 4096);
        a[0] = a[1] = b[0] = b[1] = sine(997, 44100, 4096, 0.5f);
        processInBlocks(*reference, a, 512);
        processInBlocks(*broken, b, 512);
        // A NaN rate must give output bit-identical to a 44100 Hz rate and every sample must be
        // finite, even with cutoffs near 20 kHz and a high resonance or Q.
        EXPECT_EQ(a.data, b.data) << c.type;
        for (float x : b[0])
            ASSERT_TRUE(std::isfinite(x)) << c.type;
    }
}

TEST(DspInterface, EffectsReportNoLatencyAndOnlyMeteringTypesHaveAMeter) {
    for (const char* type : kBuiltInDspTypes) {
        const std::shared_ptr<IDsp> dsp = createDsp(type);
        // Every fresh built-in processor reports zero latency at its default settings, including
        // "latency", whose samples default is 0.
        EXPECT_EQ(dsp->latencySamples(), 0) << type;
        const std::string t = type;
        // A fresh compressor meters zero gain reduction; the loudness meter's output is left
        // unchecked, and every other type has a null meter.
        if (t == "compressor")
            EXPECT_EQ(dsp->meter().dump(), R"({"gainReductionDb":0.0})");
        else if (t != "loudness_meter")
            EXPECT_TRUE(dsp->meter().is_null()) << type;
    }
}

} // namespace
} // namespace quenlar::engine::test
