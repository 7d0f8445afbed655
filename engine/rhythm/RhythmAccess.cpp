/*
 * Helpers the rhythm commands share; each reader reports its own refusal through ctx.fail, so
 * callers only need to return false on a null or empty result.
 */
#include "engine/rhythm/RhythmAccess.h"

#include "bridge/ErrorCodes.h"
#include "engine/model/AudioAsset.h"
#include "engine/operations/MidiClipAccess.h"
#include "engine/rhythm/RhythmMessages.h"

#include <algorithm>
#include <cmath>

namespace quenlar::engine {

const std::string* requiredClipId(CommandContext& ctx) {
    const json* clipId = ctx.params.string("clipId");
    if (clipId == nullptr) {
        // The message begins with the running command's name from its table row.
        ctx.fail(errors::kBadParams, std::string(ctx.row.name) + rhythm_msg::kRequiresClipId);
        return nullptr;
    }
    return &clipId->get_ref<const std::string&>();
}

ClipRecord* lookupClip(CommandContext& ctx, const std::string& clipId, ClipRef& ref) {
    if (!findClip(ctx.session, clipId, ref)) {
        ctx.fail(errors::kUnknownId, rhythm_msg::kUnknownClip);
        return nullptr;
    }
    // findClip fills ref with the track and clip indices, which address the clip in place in the
    // session.
    return &ctx.session.tracks[ref.trackIndex].clips[ref.clipIndex];
}

bool hasMedia(const ClipRecord& clip) { return clip.kind != "midi" && clip.asset != nullptr; }

std::optional<double> optionalRhythmNumber(CommandContext& ctx, const char* key, double fallback) {
    return optionalNumber(ctx, ctx.row.name, key, fallback);
}

std::optional<std::int64_t> optionalRhythmInteger(CommandContext& ctx, const char* key, std::int64_t fallback) {
    return optionalInteger(ctx, ctx.row.name, key, fallback);
}

double roundedTo(double v, int decimals) {
    const double scale = std::pow(10.0, decimals);
    // For example, 1.25 at one decimal scales to 12.5, rounds to 13 and gives 1.3.
    return std::round(v * scale) / scale;
}

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

} // namespace quenlar::engine
