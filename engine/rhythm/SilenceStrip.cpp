/*
 * Removes quiet stretches from audio clips by cutting each clip into the pieces that stay.
 * planSilence scans a clip's source in 64-frame blocks for peaks at or below a threshold, keeps
 * the complement of the quiet runs that are long enough and widens it by a pad. stripSilence reads
 * the settings, picks the target clips and plans each one as it stands. It then rebuilds every
 * touched track's clip list aside, replacing each planned clip with its kept pieces, fading the
 * cuts and optionally crossfading neighbours, and swaps the lists in after the undo entry. The
 * reply reports the resulting ids and the counts.
 */
#include "engine/rhythm/SilenceStrip.h"

#include "bridge/ErrorCodes.h"
#include "engine/model/AudioAsset.h"
#include "engine/model/SaturatingArithmetic.h"
#include "engine/rhythm/RhythmAccess.h"
#include "engine/rhythm/RhythmMessages.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>

namespace quenlar::engine {
namespace {

// Analysis step in frames: quiet runs start at multiples of 64 from the clip's start and end at
// one too, or at the clip's length.
constexpr std::int64_t kBlock = 64;

// The largest magnitude of any channel over the asset frames [from, to), clipped to the asset.
float peakOf(const AudioAsset& asset, std::int64_t from, std::int64_t to) {
    from = std::max<std::int64_t>(from, 0);
    to = std::min(to, asset.numFrames());
    // An empty span, or one lying wholly outside the asset, reads no frames and yields 0, so it
    // counts as quiet.
    float peak = 0.0f;
    for (int c = 0; c < asset.numChannels(); ++c) {
        const float* samples = asset.channel(c);
        for (std::int64_t j = from; j < to; ++j)
            peak = std::max(peak, std::fabs(samples[j]));
    }
    return peak;
}

// threshold is a linear peak held to 0..1; the other three are sample counts produced by
// readSettings.
struct Settings {
    double threshold = 0.02;
    std::int64_t minSilence = 0;
    std::int64_t pad = 0;
    std::int64_t fade = 0;
};

// A duration in ms as samples at the session rate, rounded; negative ms act as 0.
std::int64_t samplesOf(double ms, double sampleRate) {
    // At 48000 Hz the defaults give 80 ms = 3840, 5 ms = 240 and 10 ms = 480 samples.
    return roundedInt64(std::max(ms, 0.0) * sampleRate / 1000.0);
}

std::optional<Settings> readSettings(CommandContext& ctx) {
    const auto threshold = optionalRhythmNumber(ctx, "threshold", 0.02);
    if (!threshold)
        return std::nullopt;
    const auto minSilenceMs = optionalRhythmNumber(ctx, "minSilenceMs", 80.0);
    if (!minSilenceMs)
        return std::nullopt;
    const auto padMs = optionalRhythmNumber(ctx, "padMs", 5.0);
    if (!padMs)
        return std::nullopt;
    const auto fadeMs = optionalRhythmNumber(ctx, "fadeMs", 10.0);
    if (!fadeMs)
        return std::nullopt;
    const double rate = ctx.session.sampleRate;
    return Settings{clamp01(*threshold), samplesOf(*minSilenceMs, rate), samplesOf(*padMs, rate),
                    samplesOf(*fadeMs, rate)};
}

// The clips a request names: the one clip, or every audio clip with media of
// the track in track order; empty after the refusal.
std::optional<std::vector<const ClipRecord*>> clipsToStrip(CommandContext& ctx) {
    // A clipId string wins over trackId when both are sent, and a single clip without media is
    // refused rather than skipped.
    if (const json* clipId = ctx.params.string("clipId")) {
        ClipRef ref;
        const ClipRecord* clip = lookupClip(ctx, clipId->get_ref<const std::string&>(), ref);
        if (clip == nullptr)
            return std::nullopt;
        if (!hasMedia(*clip)) {
            ctx.fail(errors::kForbidden, rhythm_msg::kStripSilenceNeedsMedia);
            return std::nullopt;
        }
        return std::vector<const ClipRecord*>{clip};
    }
    const json* trackId = ctx.params.string("trackId");
    if (trackId == nullptr) {
        ctx.fail(errors::kBadParams, rhythm_msg::kStripSilenceRequires);
        return std::nullopt;
    }
    const TrackRecord* track = findTrack(ctx.session, trackId->get_ref<const std::string&>());
    if (track == nullptr) {
        ctx.fail(errors::kUnknownId, rhythm_msg::kUnknownTrack);
        return std::nullopt;
    }
    // In track mode, clips without media are skipped, and the refusal comes only if none are left.
    // The pointers are read only while planning, before any clip list changes.
    std::vector<const ClipRecord*> clips;
    for (const ClipRecord& clip : track->clips)
        if (hasMedia(clip))
            clips.push_back(&clip);
    if (clips.empty()) {
        ctx.fail(errors::kForbidden, rhythm_msg::kStripSilenceNeedsMedia);
        return std::nullopt;
    }
    return clips;
}

// Totals returned in the reply under the same names.
struct Counters {
    std::int64_t strippedRanges = 0;
    std::int64_t removedClips = 0;
    std::int64_t fadedEdges = 0;
    std::int64_t crossfades = 0;
};

// The pieces of `clip` that `plan` keeps; the first keeps the clip's id.
std::vector<ClipRecord> keptPieces(CommandContext& ctx, const ClipRecord& clip, const SilencePlan& plan,
                                   std::int64_t fade, Counters& counters) {
    std::vector<ClipRecord> pieces;
    for (const KeepRange& range : plan.keep) {
        ClipRecord piece = clip;
        // Later pieces get fresh ids; a plan with no kept ranges yields no pieces, so the clip
        // disappears.
        if (!pieces.empty())
            piece.id = ctx.newId("clip");
        const std::int64_t length = range.end - range.start;
        piece.timelineStartSample = saturatingAdd(clip.timelineStartSample, range.start);
        piece.sourceOffsetSamples = saturatingAdd(clip.sourceOffsetSamples, range.start);
        piece.lengthSamples = length;
        // Half the piece's length caps a cut fade so the fade-in and fade-out never overlap; for
        // example, fade 480 on a 600-sample piece gives 300 each.
        const std::int64_t edge = std::min(fade, length / 2);
        // A piece that begins at the clip's start keeps the clip's own fade-in and shape, trimmed
        // to its length. Only inner cut edges get new linear fades, and only non-zero ones are
        // counted.
        if (range.start == 0) {
            piece.fadeInSamples = std::min(length, clip.fadeInSamples);
        } else {
            piece.fadeInSamples = edge;
            piece.fadeInShape = "linear";
            counters.fadedEdges += edge > 0 ? 1 : 0;
        }
        if (range.end == clip.lengthSamples) {
            piece.fadeOutSamples = std::min(length, clip.fadeOutSamples);
        } else {
            piece.fadeOutSamples = edge;
            piece.fadeOutShape = "linear";
            counters.fadedEdges += edge > 0 ? 1 : 0;
        }
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

// Neighbouring pieces made by this call that nearly touch: the earlier runs on
// into the later as far as its source allows, and both fade across the overlap.
void crossfadePieces(std::vector<ClipRecord>& clips, const std::set<std::string>& made, std::int64_t fade,
                     Counters& counters) {
    for (std::size_t i = 1; i < clips.size(); ++i) {
        ClipRecord& previous = clips[i - 1];
        ClipRecord& next = clips[i];
        // Pairs involving a clip this call did not cut keep their joints; only pieces made here
        // are crossfaded with each other.
        if (made.count(previous.id) == 0 || made.count(next.id) == 0)
            continue;
        const std::int64_t gap =
            saturatingSub(next.timelineStartSample, saturatingAdd(previous.timelineStartSample, previous.lengthSamples));
        if (gap > fade)
            continue;
        // The earlier piece is stretched past the gap by the fade so that it overlaps the later
        // one. Gap 100 and fade 480 give a reach of 580 and, with enough source left, an overlap
        // of 480; less source left shortens the overlap.
        const std::int64_t reach = saturatingAdd(gap, fade);
        if (reach > 0 && previous.asset) {
            const std::int64_t left = std::max<std::int64_t>(
                saturatingSub(previous.asset->numFrames(),
                              saturatingAdd(previous.sourceOffsetSamples, previous.lengthSamples)),
                0);
            previous.lengthSamples = saturatingAdd(previous.lengthSamples, std::min(reach, left));
        }
        // The overlap is measured after the stretch and capped by both lengths; if the stretch
        // cannot cross the gap, it is 0 and the pair keeps its fades.
        const std::int64_t overlap = std::min({std::max<std::int64_t>(saturatingSub(saturatingAdd(
                                                   previous.timelineStartSample, previous.lengthSamples),
                                                   next.timelineStartSample), 0),
                                               previous.lengthSamples, next.lengthSamples});
        if (overlap >= 1) {
            previous.fadeOutSamples = overlap;
            previous.fadeOutShape = "equalPower";
            next.fadeInSamples = overlap;
            next.fadeInShape = "equalPower";
            ++counters.crossfades;
        }
    }
}

// Where the clip of that id is now: the first match in session order, in the
// rebuilt list of a track that has one.
std::optional<std::pair<std::size_t, std::size_t>> currentPlace(const Session& session,
                                                 const std::map<std::size_t, std::vector<ClipRecord>>& rebuilt,
                                                 const std::string& id) {
    // Indices shift as earlier plans erase, insert and sort, so each planned clip is found again
    // by id. A rebuilt track is searched in its copy, any other track in the session.
    for (std::size_t t = 0; t < session.tracks.size(); ++t) {
        const auto it = rebuilt.find(t);
        const std::vector<ClipRecord>& clips = it != rebuilt.end() ? it->second : session.tracks[t].clips;
        for (std::size_t c = 0; c < clips.size(); ++c)
            if (clips[c].id == id)
                return std::make_pair(t, c);
    }
    return std::nullopt;
}

} // namespace

std::optional<SilencePlan> planSilence(const AudioAsset& asset, std::int64_t offset, std::int64_t length,
                                       double threshold, std::int64_t minSilence, std::int64_t pad) {
    // No plan means the clip is left as it is: the asset has no channels, the clip is empty, or no
    // quiet run is at least minSilence long.
    if (asset.numChannels() == 0 || length < 1)
        return std::nullopt;

    // Silent runs of whole blocks, closed at the next loud block or the clip's end.
    std::vector<KeepRange> runs;
    const std::int64_t clipEnd = saturatingAdd(offset, length);
    std::optional<std::int64_t> open;
    // at counts clip-relative frames and from is the matching asset frame, which can lie before 0
    // or past the asset when the clip's source reaches beyond it.
    for (std::int64_t at = 0; at < length; at += kBlock) {
        const std::int64_t from = saturatingAdd(offset, at);
        if (from >= asset.numFrames()) {
            // Every block from here on is past the asset's end, hence silent.
            if (!open)
                open = at;
            break;
        }
        if (from <= -kBlock) {
            // This block and those after it that end before the asset's start are
            // silent: go on with the first block that reaches the audio.
            if (!open)
                open = at;
            // The jump lands on the last block wholly before frame 0, and the loop step moves past
            // it. An offset of -1000 gives from -1000, a jump of 896, and a next block starting at
            // asset frame -40.
            at += saturatingSub(saturatingSub(0, from), kBlock) / kBlock * kBlock;
            continue;
        }
        // The last block is cut at the clip's end, so audio past the clip can never make it loud.
        const std::int64_t to = std::min(saturatingAdd(from, kBlock), clipEnd);
        // A peak equal to the threshold counts as quiet, and threshold 0 makes any non-zero sample
        // loud.
        const bool loud = static_cast<double>(peakOf(asset, from, to)) > threshold;
        if (!loud && !open) {
            open = at;
        } else if (loud && open) {
            // A run closes at the start of the first loud block, so its end is a block boundary.
            runs.push_back({*open, at});
            open.reset();
        }
    }
    if (open)
        runs.push_back({*open, length});
    // With minSilence 0, every run stays.
    std::erase_if(runs, [&](const KeepRange& run) { return run.end - run.start < minSilence; });
    if (runs.empty())
        return std::nullopt;

    SilencePlan plan;
    // The count is taken before padding, so a run that the pads later swallow still counts toward
    // strippedRanges.
    plan.runs = static_cast<std::int64_t>(runs.size());
    // keep becomes the complement of the runs within 0..length; a run covering the whole clip
    // leaves it empty, and the clip is removed.
    std::int64_t cursor = 0;
    std::vector<KeepRange> keep;
    for (const KeepRange& run : runs) {
        if (run.start > cursor)
            keep.push_back({cursor, run.start});
        cursor = run.end;
    }
    if (cursor < length)
        keep.push_back({cursor, length});
    // Each kept range grows by pad on both sides, within 0..length, and merges with the previous
    // range when they touch. Length 10000, pad 240 and a run of 3000..7000 keep 0..3240 and
    // 6760..10000.
    for (const KeepRange& range : keep) {
        const KeepRange wide{std::max<std::int64_t>(saturatingSub(range.start, pad), 0),
                             std::min(saturatingAdd(range.end, pad), length)};
        if (!plan.keep.empty() && wide.start <= plan.keep.back().end)
            plan.keep.back().end = std::max(plan.keep.back().end, wide.end);
        else
            plan.keep.push_back(wide);
    }
    return plan;
}

bool stripSilence(CommandContext& ctx) {
    const auto settings = readSettings(ctx);
    if (!settings)
        return false;
    const auto targets = clipsToStrip(ctx);
    if (!targets)
        return false;

    // Each clip is analysed as it stands; its plan is applied to the clip of its id.
    std::vector<std::pair<std::string, SilencePlan>> plans;
    // Clips that get no plan are left untouched and count toward nothing.
    for (const ClipRecord* clip : *targets)
        if (auto plan = planSilence(*clip->asset, clip->sourceOffsetSamples, clip->lengthSamples,
                                    settings->threshold, settings->minSilence, settings->pad))
            plans.emplace_back(clip->id, std::move(*plan));

    Counters counters;
    json clipIds = json::array();
    // With nothing to strip, no undo entry is made and changed is cleared, but the reply still
    // carries an empty clipIds and zero counts.
    if (plans.empty()) {
        ctx.changed = false;
    } else {
        // The touched tracks' clip lists are rebuilt aside and swapped in after
        // the undo entry, so that nothing can fail half way.
        std::map<std::size_t, std::vector<ClipRecord>> rebuilt;
        // A track's list is copied only on first touch, so later plans on the same track see the
        // earlier edits.
        const auto clipsOf = [&](std::size_t track) -> std::vector<ClipRecord>& {
            auto it = rebuilt.find(track);
            if (it == rebuilt.end())
                it = rebuilt.emplace(track, ctx.session.tracks[track].clips).first;
            return it->second;
        };
        std::set<std::string> made;
        for (const auto& [id, plan] : plans) {
            const auto place = currentPlace(ctx.session, rebuilt, id);
            if (!place)
                continue; // defensive: a planned clip, or its first piece, keeps the id
            const auto [track, index] = *place;
            std::vector<ClipRecord>& clips = clipsOf(track);
            std::vector<ClipRecord> pieces = keptPieces(ctx, clips[index], plan, settings->fade, counters);
            counters.removedClips += pieces.empty() ? 1 : 0;
            counters.strippedRanges += plan.runs;
            clips.erase(clips.begin() + static_cast<std::ptrdiff_t>(index));
            for (ClipRecord& piece : pieces) {
                // clipIds lists every resulting piece, the first piece of each clip under its old
                // id.
                clipIds.push_back(piece.id);
                made.insert(piece.id);
                clips.push_back(std::move(piece));
            }
            sortClips(clips);
        }
        // Crossfading runs once per rebuilt track after all its clips are cut, so adjacent pieces
        // of different clips can be joined too.
        if (settings->fade >= 1)
            for (auto& [track, clips] : rebuilt)
                crossfadePieces(clips, made, settings->fade, counters);
        ctx.recordUndo();
        for (auto& [track, clips] : rebuilt)
            ctx.session.tracks[track].clips.swap(clips);
    }
    ctx.reply["clipIds"] = std::move(clipIds);
    ctx.reply["strippedRanges"] = counters.strippedRanges;
    ctx.reply["removedClips"] = counters.removedClips;
    ctx.reply["fadedEdges"] = counters.fadedEdges;
    ctx.reply["crossfades"] = counters.crossfades;
    return true;
}

} // namespace quenlar::engine
