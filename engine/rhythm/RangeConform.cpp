/*
 * Moves the clips of one track that start inside a timeline range onto a grid, then joins and
 * crossfades neighbours inside the range. conformedStart computes each new start. conformRange
 * validates the whole request first and then works on a copy of the track's clip list: it re-sorts
 * the copy, adjusts neighbour pairs, records the undo entry and only then swaps the copy in, so a
 * refusal leaves the track untouched.
 */
#include "engine/rhythm/RangeConform.h"

#include "bridge/ErrorCodes.h"
#include "engine/model/AudioAsset.h"
#include "engine/model/SaturatingArithmetic.h"
#include "engine/rhythm/GrooveOffsets.h"
#include "engine/rhythm/RhythmAccess.h"
#include "engine/rhythm/RhythmMessages.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace quenlar::engine {
namespace {

// Narrows a 128-bit position to int64 by clamping, so a grid target past the int64 range saturates
// instead of wrapping.
std::int64_t held(__int128 v) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::clamp<__int128>(v, kMin, kMax));
}

// Frames of the clip's asset left after its end; 0 without an asset.
std::int64_t sourceLeft(const ClipRecord& clip) {
    if (!clip.asset)
        return 0;
    return std::max<std::int64_t>(
        saturatingSub(clip.asset->numFrames(), saturatingAdd(clip.sourceOffsetSamples, clip.lengthSamples)), 0);
}

} // namespace

std::int64_t conformedStart(std::int64_t start, std::int64_t rangeStart, std::int64_t grid, double strength,
                            const std::vector<std::int64_t>& grooveOffsets) {
    // start >= rangeStart, so the division rounds down.
    const __int128 line = (static_cast<__int128>(grid / 2) - rangeStart + start) / grid;
    // Adding grid/2 before dividing picks the nearest line. With rangeStart 1000 and grid 480,
    // start 1230 gives (240+230)/480 = 0 and target 1000, while start 1240 gives 480/480 = 1 and
    // target 1480.
    __int128 target = static_cast<__int128>(rangeStart) + line * grid;
    // line is never negative, so the modulo index stays inside the offsets; an offset may pull the
    // target below 0, which only the final max catches.
    if (!grooveOffsets.empty())
        target += grooveOffsets[static_cast<std::size_t>(line % static_cast<__int128>(grooveOffsets.size()))];
    std::int64_t moved = 0;
    // At full strength the target is taken exactly. Below it, start + (target - start) * strength
    // is rounded: start 1250, target 1480 and strength 0.5 give 1365, and strength 0 leaves the
    // start as it is.
    if (strength >= 1.0)
        moved = held(target);
    else
        moved = roundedInt64(std::fma(static_cast<double>(target - start), strength, static_cast<double>(start)));
    return std::max<std::int64_t>(moved, 0);
}

bool conformRange(CommandContext& ctx) {
    const json* trackId = ctx.params.string("trackId");
    const json* startParam = ctx.params.number("startSample");
    const json* endParam = ctx.params.number("endSample");
    const json* gridParam = ctx.params.number("gridSamples");
    if (trackId == nullptr || startParam == nullptr || endParam == nullptr || gridParam == nullptr)
        return ctx.fail(errors::kBadParams, rhythm_msg::kConformRangeRequires);
    TrackRecord* track = findTrack(ctx.session, trackId->get_ref<const std::string&>());
    if (track == nullptr)
        return ctx.fail(errors::kUnknownId, rhythm_msg::kUnknownTrack);
    const std::int64_t s = bridge::saturatingInt64(*startParam);
    const std::int64_t e = bridge::saturatingInt64(*endParam);
    const std::int64_t g = bridge::saturatingInt64(*gridParam);
    // A zero or negative grid would divide by zero in conformedStart, so it is refused before any
    // clip is touched.
    if (g < 1)
        return ctx.fail(errors::kForbidden, rhythm_msg::kGridPositive);
    const auto strength = optionalRhythmNumber(ctx, "strength", 1.0);
    if (!strength)
        return false;
    const auto crossfade = optionalRhythmInteger(ctx, "crossfadeSamples", 0);
    if (!crossfade)
        return false;
    const auto offsets = grooveOffsetsParam(ctx, "grooveOffsets");
    if (!offsets)
        return false;

    // Only clips starting in [s, e) move, so e <= s moves nothing; strength is held to 0..1 before
    // each call.
    std::vector<ClipRecord> clips = track->clips;
    for (ClipRecord& clip : clips) {
        const std::int64_t t = clip.timelineStartSample;
        if (t >= s && t < e)
            clip.timelineStartSample = conformedStart(t, s, g, clamp01(*strength), *offsets);
    }
    sortClips(clips);
    // After sorting, only pairs whose earlier clip starts at or after s and whose later clip
    // starts before e, by their new starts, are joined.
    for (std::size_t i = 1; i < clips.size(); ++i) {
        ClipRecord& previous = clips[i - 1];
        ClipRecord& next = clips[i];
        if (previous.timelineStartSample < s || next.timelineStartSample >= e)
            continue;
        const std::int64_t gap = saturatingSub(
            next.timelineStartSample, saturatingAdd(previous.timelineStartSample, previous.lengthSamples));
        // A gap is closed by lengthening the earlier clip into its unused source audio, up to the
        // asset's end; with no asset, or with clips that already meet or overlap, lengths stay as
        // they are.
        if (gap >= 1 && previous.asset)
            previous.lengthSamples = saturatingAdd(previous.lengthSamples, std::min(gap, sourceLeft(previous)));
        // The fade is set on every such pair, capped by both lengths, whether or not the clips now
        // overlap.
        if (*crossfade >= 1) {
            const std::int64_t f = std::min({*crossfade, previous.lengthSamples, next.lengthSamples});
            previous.fadeOutSamples = f;
            previous.fadeOutShape = "equalPower";
            next.fadeInSamples = f;
            next.fadeInShape = "equalPower";
        }
    }
    // The undo entry is taken while the track still holds its old list; the edited copy goes in
    // afterwards.
    ctx.recordUndo();
    track->clips.swap(clips);
    return true;
}

} // namespace quenlar::engine
