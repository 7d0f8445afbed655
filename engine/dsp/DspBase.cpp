/*
 * Keeps a processor's parameter table and one atomic value per entry, each starting at its
 * default. setParam finds an entry by name, clamps the value and stores it. params reads every
 * value back as a JSON object, and usableSampleRate picks the rate prepare keeps.
 */
#include "engine/dsp/DspBase.h"

#include <cmath>
#include <cstring>

namespace quenlar::engine {

DspBase::DspBase(const ParamSpec* table, std::size_t count)
    : specs(table, table + count), values(std::make_unique<std::atomic<float>[]>(count)) {
    for (std::size_t i = 0; i < count; ++i)
        values[i].store(specs[i].def);
}

double DspBase::usableSampleRate(double rate) {
    if (!std::isfinite(rate) || rate < 8000.0 || rate > 384000.0)
        return 44100.0;
    return rate;
}

bool DspBase::setParam(const std::string& name, float value) {
    const std::size_t length = name.size();
    for (std::size_t i = 0; i < specs.size(); ++i) {
        const ParamSpec& spec = specs[i];
        // Compares length first, then bytes, so a name that is only a prefix of a table entry
        // never matches.
        if (std::strlen(spec.name) != length || std::memcmp(spec.name, name.data(), length) != 0)
            continue;
        float stored = value;
        // A NaN fails every comparison, so it is tested explicitly and stored as the minimum
        // rather than slipping past both bounds.
        if (std::isnan(value) || value < spec.min)
            stored = spec.min;
        else if (value > spec.max)
            stored = spec.max;
        values[i].store(stored);
        return true;
    }
    return false;
}

json DspBase::params() const {
    json out = json::object();
    for (std::size_t i = 0; i < specs.size(); ++i)
        out[specs[i].name] = static_cast<double>(values[i].load());
    return out;
}

} // namespace quenlar::engine
