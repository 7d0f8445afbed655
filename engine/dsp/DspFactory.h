#pragma once
// The factory of the built-in processor types.

#include "engine/dsp/IDsp.h"

#include <array>
#include <memory>
#include <string>

namespace quenlar::engine {

// The 23 built-in types, in catalogue order.
inline constexpr std::array<const char*, 23> kBuiltInDspTypes = {
    "gain",   "utility", "eq",         "compressor", "gate",    "limiter",        "saturator", "delay",
    "reverb", "chorus",  "phaser",     "filter",     "tremolo", "bitcrusher",     "widener",   "loudness_meter",
    "synth",  "keys",    "bass",       "pluck",      "pad",     "drumkit",        "latency",
};

// Any thread: a new, unprepared processor of a built-in type (exact,
// case-sensitive name), at 44100 Hz with default parameters; empty for any
// other string, "plugin:" types included.
std::shared_ptr<IDsp> createDsp(const std::string& type);

} // namespace quenlar::engine
