/*
 * Three commands share clipOnsets, which finds the named clip, refuses clips without media, reads
 * an optional sensitivity (default 1.0) and runs onset detection over the clip's window of its
 * asset. detectTransients replies with those onsets. detectTempo turns them into a tempo rounded
 * to one decimal place. separateAtTransients cuts the clip at each onset. `ref` is filled during
 * the lookup and is then used to index the session's tracks, so every caller reads the clip
 * through it only after clipOnsets succeeds.
 */
#include "engine/rhythm/TransientTools.h"

#include "bridge/ErrorCodes.h"
#include "engine/model/SaturatingArithmetic.h"
#include "engine/rhythm/OnsetDetector.h"
#include "engine/rhythm/RhythmAccess.h"
#include "engine/rhythm/RhythmMessages.h"

#include <optional>
#include <vector>

namespace quenlar::engine {
namespace {

// The onsets of the audio clip a transient method names, with the clip's place;
// empty after the refusal.
std::optional<std::vector<std::int64_t>> clipOnsets(CommandContext& ctx, ClipRef& ref) {
    const std::string* clipId = requiredClipId(ctx);
    if (clipId == nullptr)
        return std::nullopt;
    const ClipRecord* clip = lookupClip(ctx, *clipId, ref);
    if (clip == nullptr)
        return std::nullopt;
    // Only this check sets its own refusal; the other early returns leave the reply to the helper
    // that failed.
    if (!hasMedia(*clip)) {
        ctx.fail(errors::kForbidden, rhythm_msg::kTransientsNeedMedia);
        return std::nullopt;
    }
    const auto sensitivity = optionalRhythmNumber(ctx, "sensitivity", 1.0);
    if (!sensitivity)
        return std::nullopt;
    // Detection covers lengthSamples from sourceOffsetSamples, so the onsets are used as offsets
    // from the clip's start.
    return detectOnsets(*clip->asset, clip->sourceOffsetSamples, clip->lengthSamples, *sensitivity);
}

} // namespace

bool detectTransients(CommandContext& ctx) {
    ClipRef ref;
    const auto onsets = clipOnsets(ctx, ref);
    if (!onsets)
        return false;
    ctx.reply["clipId"] = ctx.session.tracks[ref.trackIndex].clips[ref.clipIndex].id;
    ctx.reply["transients"] = *onsets;
    return true;
}

bool detectTempo(CommandContext& ctx) {
    ClipRef ref;
    const auto onsets = clipOnsets(ctx, ref);
    if (!onsets)
        return false;
    const std::optional<double> bpm = estimateTempo(*onsets, ctx.session.sampleRate);
    // An empty estimate becomes a refusal rather than a bpm of zero.
    if (!bpm)
        return ctx.fail(errors::kForbidden, rhythm_msg::kTooFewTransients);
    ctx.reply["bpm"] = roundedTo(*bpm, 1);
    ctx.reply["onsets"] = onsets->size();
    return true;
}

bool separateAtTransients(CommandContext& ctx) {
    ClipRef ref;
    auto cuts = clipOnsets(ctx, ref);
    if (!cuts)
        return false;
    if (cuts->empty())
        return ctx.fail(errors::kForbidden, rhythm_msg::kNoTransients);
    std::vector<ClipRecord>& clips = ctx.session.tracks[ref.trackIndex].clips;
    const ClipRecord& whole = clips[ref.clipIndex];
    // The clip's length as the final cut makes the last piece run to the clip's end.
    cuts->push_back(whole.lengthSamples);

    // Every piece is made before the first change, so nothing can fail half way.
    std::vector<ClipRecord> pieces;
    std::int64_t previous = 0;
    for (const std::int64_t cut : *cuts) {
        // Repeated, unordered and zero cuts are skipped, so no piece is empty. For example, cuts
        // {0, 100, 100, 250} on a 400-sample clip give [0,100), [100,250) and [250,400).
        if (cut <= previous)
            continue;
        ClipRecord piece = whole;
        // The first piece keeps the original id and the rest get new ones.
        if (previous != 0)
            piece.id = ctx.newId("clip");
        piece.timelineStartSample = saturatingAdd(whole.timelineStartSample, previous);
        piece.sourceOffsetSamples = saturatingAdd(whole.sourceOffsetSamples, previous);
        piece.lengthSamples = cut - previous;
        // Only the first piece keeps the fade-in and only the piece ending at the clip's end keeps
        // the fade-out; the new inner edges get none.
        piece.fadeInSamples = previous == 0 ? whole.fadeInSamples : 0;
        piece.fadeOutSamples = cut == whole.lengthSamples ? whole.fadeOutSamples : 0;
        pieces.push_back(std::move(piece));
        previous = cut;
    }
    json ids = json::array();
    for (const ClipRecord& piece : pieces)
        ids.push_back(piece.id);
    // Reserving before recordUndo means an allocation failure throws before any change, and the
    // push_backs below cannot reallocate.
    clips.reserve(clips.size() + pieces.size());

    ctx.recordUndo();
    // The pieces go at the end of the track's clip list, not at the removed clip's index.
    clips.erase(clips.begin() + static_cast<std::ptrdiff_t>(ref.clipIndex));
    for (ClipRecord& piece : pieces)
        clips.push_back(std::move(piece));
    ctx.reply["clipIds"] = std::move(ids);
    return true;
}

} // namespace quenlar::engine
