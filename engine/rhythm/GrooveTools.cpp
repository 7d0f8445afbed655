/*
 * Serves the groove commands. grooveTarget reads the clip and grid step that both commands need.
 * extractGroove turns a clip's notes or audio onsets into hits and reports measureGroove's
 * pattern. applyGroove validates every parameter before recording undo, then passes each note of a
 * MIDI clip through grooveNote.
 */
#include "engine/rhythm/GrooveTools.h"

#include "bridge/ErrorCodes.h"
#include "engine/model/SaturatingArithmetic.h"
#include "engine/operations/MidiClipAccess.h"
#include "engine/rhythm/Groove.h"
#include "engine/rhythm/GrooveOffsets.h"
#include "engine/rhythm/RhythmAccess.h"
#include "engine/rhythm/RhythmMessages.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace quenlar::engine {
namespace {

// Requests for more slots are cut to this value, not refused.
constexpr std::int64_t kMaxSlots = 128;

// The clip and grid step a groove request names: `clipId` a string, then
// `gridSamples` a JSON integer above 0 (held to int64). Empty after the refusal.
struct GrooveTarget {
    std::string clipId;
    std::int64_t grid = 1;
};

std::optional<GrooveTarget> grooveTarget(CommandContext& ctx) {
    const std::string* clipId = requiredClipId(ctx);
    if (clipId == nullptr)
        return std::nullopt;
    const auto grid = ctx.params.saturatedInt64("gridSamples");
    // A step of at least 1 is required because gridPlace divides by it.
    if (!grid || *grid < 1) {
        ctx.fail(errors::kBadParams, std::string(ctx.row.name) + rhythm_msg::kRequiresGrid);
        return std::nullopt;
    }
    return GrooveTarget{*clipId, *grid};
}

// The hits of a MIDI clip: one per note, as strong as its velocity.
std::vector<GrooveHit> noteHits(const ClipRecord& clip) {
    std::vector<GrooveHit> hits;
    hits.reserve(clip.notes.size());
    for (const NoteRecord& note : clip.notes)
        hits.push_back({note.startSample, static_cast<double>(note.velocity)});
    return hits;
}

// A share of applyGroove: an optional number held to 0..1; empty after the refusal.
std::optional<double> share(CommandContext& ctx, const char* key, double fallback) {
    const auto value = optionalRhythmNumber(ctx, key, fallback);
    if (!value)
        return std::nullopt;
    // Out-of-range values are clamped rather than refused: 1.5 becomes 1.
    return clamp01(*value);
}

} // namespace

bool extractGroove(CommandContext& ctx) {
    const auto target = grooveTarget(ctx);
    if (!target)
        return false;
    ClipRef ref;
    const ClipRecord* clip = lookupClip(ctx, target->clipId, ref);
    if (clip == nullptr)
        return false;
    const bool midi = clip->kind == "midi";
    // An audio clip without media cannot be analysed; a MIDI clip needs none.
    if (!midi && !hasMedia(*clip))
        return ctx.fail(errors::kForbidden, rhythm_msg::kExtractGrooveNeedsMedia);
    const auto slots = optionalRhythmInteger(ctx, "slots", 16);
    if (!slots)
        return false;
    const auto sensitivity = optionalRhythmNumber(ctx, "sensitivity", 1.0);
    if (!sensitivity)
        return false;

    const std::vector<GrooveHit> hits =
        midi ? noteHits(*clip)
             : audioHits(*clip->asset, clip->sourceOffsetSamples, clip->lengthSamples, *sensitivity,
                         ctx.session.sampleRate);
    // At least two hits are needed; fewer is refused rather than reported as a flat groove.
    if (hits.size() < 2)
        return ctx.fail(errors::kForbidden, rhythm_msg::kTooFewHits);
    // Slot counts below 1 become 1 and counts above 128 become 128; the reply reports the count
    // actually used.
    const auto slotCount = static_cast<int>(std::clamp<std::int64_t>(*slots, 1, kMaxSlots));
    const GroovePattern groove = measureGroove(hits, target->grid, slotCount);
    ctx.reply["clipId"] = clip->id;
    ctx.reply["source"] = midi ? "midi" : "audio";
    ctx.reply["gridSamples"] = target->grid;
    ctx.reply["slots"] = slotCount;
    ctx.reply["hits"] = hits.size();
    ctx.reply["grooveOffsets"] = groove.offsets;
    ctx.reply["grooveVelocities"] = groove.velocities;
    ctx.reply["slotHitCounts"] = groove.hitCounts;
    ctx.reply["swingPercent"] = groove.swingPercent;
    return true;
}

bool applyGroove(CommandContext& ctx) {
    const auto target = grooveTarget(ctx);
    if (!target)
        return false;
    const json* offsetsParam = ctx.params.array("grooveOffsets");
    // An absent or empty array is refused before the clip lookup; its numeric content is checked
    // only after the lookup.
    if (offsetsParam == nullptr || offsetsParam->empty())
        return ctx.fail(errors::kBadParams, rhythm_msg::kApplyGrooveRequires);
    ClipRef ref;
    ClipRecord* clip = lookupClip(ctx, target->clipId, ref);
    if (clip == nullptr)
        return false;
    if (clip->kind != "midi")
        return ctx.fail(errors::kForbidden, rhythm_msg::kApplyGrooveNeedsMidi);
    const auto offsets = grooveOffsetsParam(ctx, "grooveOffsets");
    if (!offsets)
        return false;
    // An array holding only non-numbers leaves no offsets. grooveNote needs at least one, since
    // slotOf divides by the count.
    if (offsets->empty())
        return ctx.fail(errors::kBadParams, rhythm_msg::kNoGrooveNumbers);
    // Absent velocities give no factors, and notes in slots past the end of the factors keep their
    // velocity.
    const auto factors = grooveFactorsParam(ctx, "grooveVelocities");
    if (!factors)
        return false;
    const auto strength = share(ctx, "strength", 1.0);
    if (!strength)
        return false;
    const auto velocityStrength = share(ctx, "velocityStrength", 0.0);
    if (!velocityStrength)
        return false;
    const auto quantizeFirst = share(ctx, "quantizeFirst", 0.0);
    if (!quantizeFirst)
        return false;
    const GrooveAmounts amounts{*strength, *velocityStrength, *quantizeFirst};

    // Every refusal comes before this call, so the notes change only after all parameters were
    // accepted.
    ctx.recordUndo();
    for (NoteRecord& note : clip->notes)
        grooveNote(note, target->grid, *offsets, *factors, amounts);
    // The clip grows over its notes, up to the largest sample position; it never shrinks.
    clip->lengthSamples = std::max(clip->lengthSamples, std::min(coveringLength(*clip), kMaxSamplePosition));
    ctx.reply["clipId"] = clip->id;
    // Counts every note, including those whose start did not change.
    ctx.reply["notesMoved"] = clip->notes.size();
    return true;
}

} // namespace quenlar::engine
