#pragma once
// What the rhythm tools share: finding the clip a request names, telling audio
// clips with media apart, reading the optional numbers and rounding replies.
// Main thread, with the core mutex held.

#include "engine/command/Command.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quenlar::engine {

// The `clipId` string of the request; null after ctx.fail() with
// "<method> requires clipId: string." when it is absent or not a string.
const std::string* requiredClipId(CommandContext& ctx);

// The first active clip of that id (tracks in session order); null after
// ctx.fail() with "Unknown clip." when there is none.
ClipRecord* lookupClip(CommandContext& ctx, const std::string& clipId, ClipRef& ref);

// An audio clip that holds its decoded audio (a clip whose file was missing holds none).
bool hasMedia(const ClipRecord& clip);

// An optional number (`fallback` when absent); empty after ctx.fail() when the
// member is present but no number. The refusal names the method and the key.
std::optional<double> optionalRhythmNumber(CommandContext& ctx, const char* key, double fallback);
// The same read into an integer: cut toward zero and held to the int64 range.
std::optional<std::int64_t> optionalRhythmInteger(CommandContext& ctx, const char* key, std::int64_t fallback);

// v rounded to `decimals` places, halves away from zero.
double roundedTo(double v, int decimals);
// v held to 0..1.
double clamp01(double v);

} // namespace quenlar::engine
