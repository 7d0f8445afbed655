#pragma once
// Reading the per-slot arrays of a groove from a request (offsets in samples,
// velocity factors): numeric entries are used in order, others skipped.
// Main thread, core mutex held.

#include "engine/command/Command.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace quenlar::engine {

// The numeric entries of the array under `key`, each cut toward zero and held
// to int64; none when the key is absent. Empty after ctx.fail() when the
// member is present but no array.
std::optional<std::vector<std::int64_t>> grooveOffsetsParam(CommandContext& ctx, const char* key);
// The same for factors kept as numbers.
std::optional<std::vector<double>> grooveFactorsParam(CommandContext& ctx, const char* key);

} // namespace quenlar::engine
