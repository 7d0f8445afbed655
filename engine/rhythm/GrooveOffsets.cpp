/*
 * Reads optional per-slot groove arrays from a request. Both readers share optionalArray, so a
 * member that is present but not an array is refused the same way for each, while an absent member
 * yields an empty vector rather than a refusal.
 */
#include "engine/rhythm/GrooveOffsets.h"

#include "bridge/ErrorCodes.h"
#include "engine/rhythm/RhythmMessages.h"

namespace quenlar::engine {
namespace {

// The array under `key`; null when absent; null after ctx.fail() when no array (`refused` set).
const json* optionalArray(CommandContext& ctx, const char* key, bool& refused) {
    const json* value = ctx.params.find(key);
    refused = value != nullptr && !value->is_array();
    if (refused)
        ctx.fail(errors::kBadParams,
                 std::string(ctx.row.name) + rhythm_msg::kRequires + key + rhythm_msg::kNumbersSuffix);
    return refused ? nullptr : value;
}

} // namespace

std::optional<std::vector<std::int64_t>> grooveOffsetsParam(CommandContext& ctx, const char* key) {
    bool refused = false;
    const json* array = optionalArray(ctx, key, refused);
    if (refused)
        return std::nullopt;
    std::vector<std::int64_t> out;
    if (array != nullptr)
        for (const json& entry : *array)
            if (entry.is_number())
                out.push_back(bridge::saturatingInt64(entry));
    return out;
}

std::optional<std::vector<double>> grooveFactorsParam(CommandContext& ctx, const char* key) {
    bool refused = false;
    const json* array = optionalArray(ctx, key, refused);
    if (refused)
        return std::nullopt;
    std::vector<double> out;
    if (array != nullptr)
        for (const json& entry : *array)
            if (entry.is_number())
                out.push_back(entry.get<double>());
    return out;
}

} // namespace quenlar::engine
