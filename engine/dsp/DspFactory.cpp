/*
 * Maps each built-in type name to a function that builds a fresh processor of that class. The
 * kFactory table pairs each name with a make<T> instantiation, and createDsp scans it in order for
 * an exact match. A static_assert ties the table's length to kBuiltInDspTypes, so a type added to
 * one list and not the other stops the build.
 */
#include "engine/dsp/DspFactory.h"

#include "engine/dsp/BassSynthDsp.h"
#include "engine/dsp/BitcrusherDsp.h"
#include "engine/dsp/ChorusDsp.h"
#include "engine/dsp/CompressorDsp.h"
#include "engine/dsp/DelayDsp.h"
#include "engine/dsp/DrumKitDsp.h"
#include "engine/dsp/EqDsp.h"
#include "engine/dsp/FilterDsp.h"
#include "engine/dsp/GainDsp.h"
#include "engine/dsp/GateDsp.h"
#include "engine/dsp/KeysDsp.h"
#include "engine/dsp/LatencyDsp.h"
#include "engine/dsp/LimiterDsp.h"
#include "engine/dsp/LoudnessMeterDsp.h"
#include "engine/dsp/PadDsp.h"
#include "engine/dsp/PhaserDsp.h"
#include "engine/dsp/PluckDsp.h"
#include "engine/dsp/ReverbDsp.h"
#include "engine/dsp/SaturatorDsp.h"
#include "engine/dsp/SynthDsp.h"
#include "engine/dsp/TremoloDsp.h"
#include "engine/dsp/UtilityDsp.h"
#include "engine/dsp/WidenerDsp.h"

namespace quenlar::engine {

namespace {

// One instantiation per processor class gives each entry a plain function pointer, so the table
// can be constexpr.
template <class T>
std::shared_ptr<IDsp> make() {
    return std::make_shared<T>();
}

// A name paired with the function that builds it; create returns a new shared object on every
// call.
struct FactoryEntry {
    const char* type;
    std::shared_ptr<IDsp> (*create)();
};

// Same order as kBuiltInDspTypes.
constexpr FactoryEntry kFactory[] = {
    {"gain", make<GainDsp>},           {"utility", make<UtilityDsp>},
    {"eq", make<EqDsp>},               {"compressor", make<CompressorDsp>},
    {"gate", make<GateDsp>},           {"limiter", make<LimiterDsp>},
    {"saturator", make<SaturatorDsp>}, {"delay", make<DelayDsp>},
    {"reverb", make<ReverbDsp>},       {"chorus", make<ChorusDsp>},
    {"phaser", make<PhaserDsp>},       {"filter", make<FilterDsp>},
    {"tremolo", make<TremoloDsp>},     {"bitcrusher", make<BitcrusherDsp>},
    {"widener", make<WidenerDsp>},     {"loudness_meter", make<LoudnessMeterDsp>},
    {"synth", make<SynthDsp>},         {"keys", make<KeysDsp>},
    {"bass", make<BassSynthDsp>},      {"pluck", make<PluckDsp>},
    {"pad", make<PadDsp>},             {"drumkit", make<DrumKitDsp>},
    {"latency", make<LatencyDsp>},
};

// Only the two counts are checked here; keeping the names and their order the same is up to the
// two tables.
static_assert(std::size(kFactory) == kBuiltInDspTypes.size());

} // namespace

// Linear scan with std::string's comparison against a C string: the match is exact and
// case-sensitive, and the first matching entry wins. A null pointer is returned when nothing
// matches.
std::shared_ptr<IDsp> createDsp(const std::string& type) {
    for (const FactoryEntry& entry : kFactory)
        if (type == entry.type)
            return entry.create();
    return nullptr;
}

} // namespace quenlar::engine
