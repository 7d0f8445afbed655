/*
 * Carries out the clip edit commands on the session's track clip lists. Each handler gets its clip
 * from the clipId parameter through lookupClip (healClips and crossfadeClips call findClip
 * themselves). It then checks every parameter and every sum it will need, and only after that
 * calls ctx.recordUndo and changes the clips, so a refusal through ctx.fail leaves the session as
 * it was. Memory a change needs is reserved before recordUndo. After a reserve the clip is read
 * again by index, because a pointer from lookupClip may no longer be valid. Results for the client
 * go in ctx.reply.
 */
#include "engine/edit/ClipEdits.h"

#include "bridge/ErrorCodes.h"
#include "engine/edit/Crossfade.h"
#include "engine/edit/EditMessages.h"
#include "engine/model/AudioAsset.h"
#include "engine/model/ClipCarve.h"
#include "engine/model/RecordLimits.h"
#include "engine/model/SaturatingArithmetic.h"

#include <algorithm>
#include <array>

namespace quenlar::engine {
namespace {

namespace msg = edit_msg;

// The clip list of the track ref names. ref must come from a successful findClip, because the
// track index is not checked here.
std::vector<ClipRecord>& clipsOf(CommandContext& ctx, const ClipRef& ref) {
    return ctx.session.tracks[ref.trackIndex].clips;
}

// Refuses as forbidden with the position-overflow text and hands back what ctx.fail returns, so a
// handler can return it directly.
bool overflow(CommandContext& ctx) { return ctx.fail(errors::kForbidden, msg::kPositionOverflow); }

} // namespace

// ref receives the track and list index of the match. The pointer aims into that track's clip
// vector and is good only until the vector grows or loses an element.
ClipRecord* lookupClip(CommandContext& ctx, ClipRef& ref) {
    const json* clipId = ctx.params.string("clipId");
    if (clipId == nullptr) {
        // The row's name leads the text, so a splitClip request without a string clipId is refused
        // with "splitClip requires clipId: string.".
        ctx.fail(errors::kBadParams, std::string(ctx.row.name) + msg::kRequiresClipId);
        return nullptr;
    }
    const std::string& id = clipId->get_ref<const std::string&>();
    if (!findClip(ctx.session, id, ref)) {
        ctx.fail(errors::kUnknownId, msg::kUnknownClipPrefix + id);
        return nullptr;
    }
    return &ctx.session.tracks[ref.trackIndex].clips[ref.clipIndex];
}

bool removeClip(CommandContext& ctx) {
    ClipRef ref;
    if (lookupClip(ctx, ref) == nullptr)
        return false;
    // Comes after the lookup, so an unknown id records nothing. Clips after the removed one move
    // down one index.
    ctx.recordUndo();
    auto& clips = clipsOf(ctx, ref);
    clips.erase(clips.begin() + static_cast<std::ptrdiff_t>(ref.clipIndex));
    return true;
}

bool moveClip(CommandContext& ctx) {
    ClipRef ref;
    ClipRecord* clip = lookupClip(ctx, ref);
    if (clip == nullptr)
        return false;
    const auto start = ctx.params.saturatedInt64("timelineStartSample");
    if (!start)
        return ctx.fail(errors::kBadParams, msg::kMoveRequires);
    // A negative start is refused here, whereas duplicateClip clamps its start to zero.
    if (*start < 0)
        return ctx.fail(errors::kForbidden, msg::kBeforeOrigin);
    // A start beyond the position range is refused like an end beyond int64.
    std::int64_t end = 0;
    // end is worked out only to prove that start + length fits in int64 (start 100 and length 50
    // give 150). It is not used further.
    if (!withinPositionRange(*start) || !checkedAdd(*start, clip->lengthSamples, end))
        return overflow(ctx);
    // Without toTrackId the clip stays on its own track, though it still moves to the end of that
    // track's list.
    TrackRecord* destination = &ctx.session.tracks[ref.trackIndex];
    if (const json* toTrack = ctx.params.find("toTrackId")) {
        if (!toTrack->is_string())
            return ctx.fail(errors::kBadParams, msg::kToTrackNotString);
        const std::string& id = toTrack->get_ref<const std::string&>();
        destination = findTrack(ctx.session, id);
        if (destination == nullptr)
            return ctx.fail(errors::kUnknownId, msg::kUnknownTrackPrefix + id);
    }
    // Room first, so that moving the clip across cannot fail half way.
    destination->clips.reserve(destination->clips.size() + 1);
    ctx.recordUndo();
    // The clip is read again through ref. When the destination is its own track, the reserve above
    // may have moved the vector and left `clip` dangling.
    auto& clips = clipsOf(ctx, ref);
    ClipRecord moved = std::move(clips[ref.clipIndex]);
    clips.erase(clips.begin() + static_cast<std::ptrdiff_t>(ref.clipIndex));
    // Only the timeline start changes. Source offset, length, gain, fades and id travel with the
    // clip.
    moved.timelineStartSample = *start;
    destination->clips.push_back(std::move(moved));
    return true;
}

bool splitClip(CommandContext& ctx) {
    ClipRef ref;
    ClipRecord* clip = lookupClip(ctx, ref);
    if (clip == nullptr)
        return false;
    const auto at = ctx.params.position("atSample");
    if (!at)
        return ctx.fail(errors::kBadParams, msg::kSplitRequires);
    std::int64_t end = 0;
    if (!checkedAdd(clip->timelineStartSample, clip->lengthSamples, end))
        return overflow(ctx);
    // The split point must lie strictly inside. A clip at 1000 of length 500 accepts 1001 to 1499,
    // and either edge is refused.
    if (*at <= clip->timelineStartSample || *at >= end)
        return ctx.fail(errors::kForbidden, msg::kSplitOutside);

    // The id is made first so that the generator handed to carveClip and the reply give the same
    // one.
    const std::string rightId = ctx.newId("clip");
    CarvedClip pieces = carveClip(*clip, *at, *at, [&] { return rightId; });
    auto& clips = clipsOf(ctx, ref);
    // Reserved before recordUndo so the push_back below cannot fail once the undo step exists. The
    // left piece takes the original's place and the right piece goes to the end of the list.
    clips.reserve(clips.size() + 1);
    ctx.recordUndo();
    clips[ref.clipIndex] = std::move(*pieces.left);
    clips.push_back(std::move(*pieces.right));
    // Read back from the stored left piece after the move.
    ctx.reply["leftClipId"] = clips[ref.clipIndex].id;
    ctx.reply["rightClipId"] = rightId;
    return true;
}

bool trimClip(CommandContext& ctx) {
    ClipRef ref;
    ClipRecord* clip = lookupClip(ctx, ref);
    if (clip == nullptr)
        return false;
    const json* edge = ctx.params.string("edge");
    const auto to = ctx.params.position("toSample");
    if (edge == nullptr || !to)
        return ctx.fail(errors::kBadParams, msg::kTrimRequires);
    const std::string& which = edge->get_ref<const std::string&>();
    // Only MIDI clips carry notes and CCs to shift, and only audio clips are held to their
    // source's length on an end trim.
    const bool midi = clip->kind == "midi";

    if (which == "start") {
        std::int64_t d = 0;
        std::int64_t offset = 0;
        // d is the signed move of the start. A clip at 1000 with offset 200 and length 500 trimmed
        // to 1100 gives d 100, offset 300 and length 400. Trimmed to 900 it gives d -100, offset
        // 100 and length 600.
        if (!checkedSub(*to, clip->timelineStartSample, d) || !checkedAdd(clip->sourceOffsetSamples, d, offset))
            return ctx.fail(errors::kForbidden, msg::kStartTrimRange);
        // The offset and the longer clip a trim to the left makes stay in the position range.
        if (offset < 0 || d >= clip->lengthSamples || !withinPositionRange(offset) ||
            !withinPositionRange(clip->lengthSamples - d))
            return ctx.fail(errors::kForbidden, msg::kStartTrimRange);
        // The content is moved before anything is recorded: a failure leaves the clip whole.
        std::vector<NoteRecord> notes;
        std::vector<CcRecord> ccs;
        // Content times are relative to the clip start, so each shifts by -d. A note or CC that
        // would fall before 0 (at 50 with d 100) is dropped. One that a left extension pushes
        // later is kept.
        if (midi) {
            for (const NoteRecord& note : clip->notes)
                if (saturatingSub(note.startSample, d) >= 0) {
                    notes.push_back(note);
                    notes.back().startSample -= d;
                }
            for (const CcRecord& cc : clip->ccs)
                if (saturatingSub(cc.timeSamples, d) >= 0) {
                    ccs.push_back(cc);
                    ccs.back().timeSamples -= d;
                }
            // A negative d moves content later, which can carry it out of the position range.
            const bool shiftedOut =
                std::any_of(notes.begin(), notes.end(), [](const NoteRecord& n) { return !withinPositionRange(n.startSample); }) ||
                std::any_of(ccs.begin(), ccs.end(), [](const CcRecord& c) { return !withinPositionRange(c.timeSamples); });
            if (shiftedOut)
                return ctx.fail(errors::kForbidden, msg::kStartTrimRange);
        }
        ctx.recordUndo();
        clip->timelineStartSample = *to;
        clip->sourceOffsetSamples = offset;
        // d < length was checked, so at least one sample remains.
        clip->lengthSamples -= d;
        if (midi) {
            clip->notes = std::move(notes);
            clip->ccs = std::move(ccs);
        }
        return true;
    }
    if (which == "end") {
        std::int64_t length = 0;
        std::int64_t reach = 0;
        // The new length is toSample minus the clip start and must be at least 1, so a clip at
        // 1000 accepts any end from 1001.
        if (!checkedSub(*to, clip->timelineStartSample, length) || length <= 0 || !withinPositionRange(length))
            return ctx.fail(errors::kForbidden, msg::kEndTrimRange);
        // An audio clip may not read past its source. With offset 200 and end 1600 on a clip at
        // 1000, reach is 800 and must not exceed sourceFrames. MIDI clips can end anywhere in
        // range.
        if (!midi && (!checkedAdd(clip->sourceOffsetSamples, length, reach) || reach > sourceFrames(*clip)))
            return ctx.fail(errors::kForbidden, msg::kEndTrimRange);
        ctx.recordUndo();
        clip->lengthSamples = length;
        return true;
    }
    // A missing or non-string edge was refused above with kTrimRequires, so this covers any other
    // string.
    return ctx.fail(errors::kBadParams, msg::kEdgeValues);
}

bool duplicateClip(CommandContext& ctx) {
    ClipRef ref;
    ClipRecord* clip = lookupClip(ctx, ref);
    if (clip == nullptr)
        return false;
    std::int64_t base = 0;
    if (const json* start = ctx.params.find("timelineStartSample")) {
        if (!start->is_number_integer())
            return ctx.fail(errors::kBadParams, msg::kDuplicateStart);
        // An explicit start is saturated, and a negative one is clamped to 0, not refused. Without
        // an explicit start the copies begin where the clip ends.
        base = std::max<std::int64_t>(0, bridge::saturatingPosition(*start));
    } else if (!checkedAdd(clip->timelineStartSample, clip->lengthSamples, base)) {
        return overflow(ctx);
    }
    std::int64_t count = 1;
    if (const json* countParam = ctx.params.find("count")) {
        // A non-integer count becomes 0, so it gets the same refusal as an out-of-range one.
        count = countParam->is_number_integer() ? bridge::saturatingInt64(*countParam) : 0;
        if (count < 1 || count > 256)
            return ctx.fail(errors::kBadParams, msg::kDuplicateCount);
    }
    // The last copy must start inside the position range and end inside the sample range.
    std::int64_t lastStart = 0;
    std::int64_t lastEnd = 0;
    // Copies sit back to back from base, so copy k starts at base + k * length. A clip of length
    // 500 copied 3 times from base 1500 gives 1500, 2000 and 2500, the last ending at 3000.
    // Checking the last copy covers every earlier one.
    if (!checkedMul(count - 1, clip->lengthSamples, lastStart) || !checkedAdd(base, lastStart, lastStart) ||
        !checkedAdd(lastStart, clip->lengthSamples, lastEnd) || !withinPositionRange(lastStart))
        return overflow(ctx);

    // The copies and their ids are built aside before recordUndo, so nothing in the track changes
    // until all of them exist.
    std::vector<ClipRecord> copies;
    copies.reserve(static_cast<std::size_t>(count));
    json ids = json::array();
    for (std::int64_t k = 0; k < count; ++k) {
        // Each copy keeps every field of the original except its id and start.
        ClipRecord& copy = copies.emplace_back(*clip);
        copy.id = ctx.newId("clip");
        copy.timelineStartSample = base + k * clip->lengthSamples;
        ids.push_back(copy.id);
    }
    auto& clips = clipsOf(ctx, ref);
    clips.reserve(clips.size() + copies.size());
    ctx.recordUndo();
    for (ClipRecord& copy : copies)
        clips.push_back(std::move(copy));
    // newClipId, the row's created-id key, holds the first copy's id. newClipIds lists all of them
    // in timeline order.
    ctx.reply["newClipId"] = ids.front();
    ctx.reply["newClipIds"] = std::move(ids);
    return true;
}

bool setClipGain(CommandContext& ctx) {
    ClipRef ref;
    ClipRecord* clip = lookupClip(ctx, ref);
    if (clip == nullptr)
        return false;
    const json* gain = ctx.params.number("gain");
    if (gain == nullptr)
        return ctx.fail(errors::kBadParams, msg::kGainRequires);
    ctx.recordUndo();
    // Clamped in double first: a value beyond float's range must not become infinity or NaN.
    clip->gain = clampedGain(gain->get<double>());
    return true;
}

bool setClipMuted(CommandContext& ctx) {
    ClipRef ref;
    ClipRecord* clip = lookupClip(ctx, ref);
    if (clip == nullptr)
        return false;
    const json* muted = ctx.params.boolean("muted");
    if (muted == nullptr)
        return ctx.fail(errors::kBadParams, msg::kMutedRequires);
    ctx.recordUndo();
    clip->muted = muted->get<bool>();
    return true;
}

bool setClipFades(CommandContext& ctx) {
    ClipRef ref;
    ClipRecord* clip = lookupClip(ctx, ref);
    if (clip == nullptr)
        return false;
    const bridge::Params& params = ctx.params;
    // Every present field is checked before anything changes, so one bad field leaves all four as
    // they were. Absent fields are kept.
    if (params.has("fadeInSamples") && !params.integer("fadeInSamples"))
        return ctx.fail(errors::kBadParams, msg::kFadeInNotInteger);
    if (params.has("fadeOutSamples") && !params.integer("fadeOutSamples"))
        return ctx.fail(errors::kBadParams, msg::kFadeOutNotInteger);
    if (params.has("fadeInShape") && !params.string("fadeInShape"))
        return ctx.fail(errors::kBadParams, msg::kFadeInShapeNotString);
    if (params.has("fadeOutShape") && !params.string("fadeOutShape"))
        return ctx.fail(errors::kBadParams, msg::kFadeOutShapeNotString);
    const json* inShape = params.string("fadeInShape");
    const json* outShape = params.string("fadeOutShape");
    if (inShape != nullptr && !knownFadeShape(inShape->get_ref<const std::string&>()))
        return ctx.fail(errors::kForbidden, msg::kUnknownFadeInShape);
    if (outShape != nullptr && !knownFadeShape(outShape->get_ref<const std::string&>()))
        return ctx.fail(errors::kForbidden, msg::kUnknownFadeOutShape);

    ctx.recordUndo();
    // At least zero, so std::clamp never gets a lower bound above its upper one. Each fade is
    // clamped alone: 800 on a 500-sample clip becomes 500, and -10 becomes 0.
    const std::int64_t limit = std::max<std::int64_t>(0, clip->lengthSamples);
    if (const auto in = params.saturatedInt64("fadeInSamples"))
        clip->fadeInSamples = std::clamp<std::int64_t>(*in, 0, limit);
    if (const auto out = params.saturatedInt64("fadeOutSamples"))
        clip->fadeOutSamples = std::clamp<std::int64_t>(*out, 0, limit);
    if (inShape != nullptr)
        clip->fadeInShape = inShape->get<std::string>();
    if (outShape != nullptr)
        clip->fadeOutShape = outShape->get<std::string>();
    return true;
}

bool healClips(CommandContext& ctx) {
    const json* clipId = ctx.params.string("clipId");
    if (clipId == nullptr)
        return ctx.fail(errors::kBadParams, msg::kHealRequires);
    ClipRef ref;
    if (!findClip(ctx.session, clipId->get_ref<const std::string&>(), ref))
        return ctx.fail(errors::kUnknownId, msg::kUnknownClip);
    auto& clips = clipsOf(ctx, ref);
    // The neighbour is the next clip in list order, which need not be the next one on the
    // timeline.
    if (ref.clipIndex + 1 >= clips.size())
        return ctx.fail(errors::kForbidden, msg::kNoRightNeighbour);
    ClipRecord& left = clips[ref.clipIndex];
    const ClipRecord& right = clips[ref.clipIndex + 1];

    std::int64_t leftEnd = 0;
    std::int64_t leftSourceEnd = 0;
    std::int64_t joinedLength = 0;
    // Both clips must share file and stretch, and the right clip must continue the left on the
    // timeline and in the source. A left clip at 1000 with offset 0 and length 500 joins a right
    // clip at 1500 with offset 500. The && chain stops at the first failing test, so joinedLength
    // is set only when all earlier tests pass.
    bool contiguous = left.kind == "audio" && right.kind == "audio" && left.filePath == right.filePath &&
                      left.stretch == right.stretch &&
                      checkedAdd(left.timelineStartSample, left.lengthSamples, leftEnd) &&
                      right.timelineStartSample == leftEnd &&
                      checkedAdd(left.sourceOffsetSamples, left.lengthSamples, leftSourceEnd) &&
                      right.sourceOffsetSamples == leftSourceEnd &&
                      checkedAdd(left.lengthSamples, right.lengthSamples, joinedLength);
    // A stretched clip plays the rendering of its stretch region, which its file,
    // factor, mode and region decide. Two halves of one stretched clip share all
    // four (also once undo or loading has rendered each half again); clips
    // stretched one by one from other regions or in another mode do not, and
    // joining them would play the left one's audio over the right one's span.
    if (contiguous && left.stretch != 1.0)
        contiguous = left.stretchMode == right.stretchMode && left.origOffsetSamples == right.origOffsetSamples &&
                     left.origLengthSamples == right.origLengthSamples;
    if (!contiguous)
        return ctx.fail(errors::kForbidden, msg::kNotContiguous);

    ctx.recordUndo();
    // The joined clip keeps the left clip's id, start and fade-in, and takes the right clip's
    // fade-out.
    left.lengthSamples = joinedLength;
    left.fadeOutSamples = right.fadeOutSamples;
    left.fadeOutShape = right.fadeOutShape;
    // Erased last, because `right` refers into the vector and is read just above.
    clips.erase(clips.begin() + static_cast<std::ptrdiff_t>(ref.clipIndex + 1));
    return true;
}

bool crossfadeClips(CommandContext& ctx) {
    const json* clipId = ctx.params.string("clipId");
    if (clipId == nullptr)
        return ctx.fail(errors::kBadParams, msg::kCrossfadeRequires);
    ClipRef ref;
    if (!findClip(ctx.session, clipId->get_ref<const std::string&>(), ref))
        return ctx.fail(errors::kUnknownId, msg::kUnknownClip);
    auto& clips = clipsOf(ctx, ref);

    // The partner: the clip rightClipId names on the same track, or the next one.
    std::size_t partner = ref.clipIndex + 1;
    // rightClipId is looked for only on the named clip's track, so an id on another track is
    // refused as unknown.
    if (const json* rightId = ctx.params.find("rightClipId")) {
        if (!rightId->is_string())
            return ctx.fail(errors::kBadParams, msg::kRightClipNotString);
        const auto it = std::find_if(clips.begin(), clips.end(), [&](const ClipRecord& clip) {
            return clip.id == rightId->get_ref<const std::string&>();
        });
        if (it == clips.end())
            return ctx.fail(errors::kUnknownId, msg::kUnknownRightClip);
        partner = static_cast<std::size_t>(it - clips.begin());
    }
    // Refused when the named clip is last in the list and no partner was named, or when
    // rightClipId names the clip itself.
    if (partner >= clips.size() || partner == ref.clipIndex)
        return ctx.fail(errors::kForbidden, msg::kNoCrossfadeNeighbour);
    // On equal starts the named clip counts as the left one.
    const bool namedFirst = clips[ref.clipIndex].timelineStartSample <= clips[partner].timelineStartSample;
    ClipRecord& left = namedFirst ? clips[ref.clipIndex] : clips[partner];
    ClipRecord& right = namedFirst ? clips[partner] : clips[ref.clipIndex];
    if (left.kind == "midi" || right.kind == "midi")
        return ctx.fail(errors::kForbidden, msg::kCrossfadeNeedsAudio);

    std::string shape = "equalPower";
    if (const json* shapeParam = ctx.params.find("shape")) {
        if (!shapeParam->is_string())
            return ctx.fail(errors::kBadParams, msg::kShapeNotString);
        shape = shapeParam->get<std::string>();
        if (!knownFadeShape(shape))
            return ctx.fail(errors::kForbidden, msg::kUnknownCrossfadeShape);
    }

    // The span [a, b): given, or N samples centred between the left end and the right start.
    const std::int64_t leftEnd = saturatingAdd(left.timelineStartSample, left.lengthSamples);
    std::int64_t a = 0;
    std::int64_t b = 0;
    // Giving either span end demands both, and lengthSamples is then ignored.
    if (ctx.params.has("startSample") || ctx.params.has("endSample")) {
        const auto start = ctx.params.saturatedInt64("startSample");
        const auto end = ctx.params.saturatedInt64("endSample");
        if (!start || !end)
            return ctx.fail(errors::kBadParams, msg::kSpanNotIntegers);
        a = *start;
        b = *end;
    } else {
        // The default length is the gap between the clips. Touching or overlapping clips give 0,
        // so without lengthSamples they are refused as empty below.
        std::int64_t n = std::max<std::int64_t>(0, saturatingSub(right.timelineStartSample, leftEnd));
        if (ctx.params.has("lengthSamples")) {
            const auto length = ctx.params.saturatedInt64("lengthSamples");
            if (!length)
                return ctx.fail(errors::kBadParams, msg::kLengthNotInteger);
            n = *length;
        }
        // Halves truncate toward zero, as C++ division does.
        const std::int64_t mid = static_cast<std::int64_t>(
            (static_cast<__int128>(leftEnd) + static_cast<__int128>(right.timelineStartSample)) / 2);
        // With n 200 that span is [1000, 1200). An odd n leaves the extra sample on the right: n
        // 101 gives [mid - 50, mid + 51).
        a = saturatingSub(mid, n / 2);
        b = saturatingAdd(a, n);
    }
    // A negative lengthSamples also ends here.
    if (a >= b)
        return ctx.fail(errors::kForbidden, msg::kCrossfadeEmpty);
    const CrossfadePlan plan = planCrossfade(left, right, a, b);
    // The plan may be shorter than the request when a clip's source runs out or the other clip is
    // reached. Below 1 there is nothing to fade.
    if (plan.length < 1)
        return ctx.fail(errors::kForbidden, msg::kNoMaterialToOverlap);

    ctx.recordUndo();
    applyCrossfade(left, right, plan, shape);
    ctx.reply["leftClipId"] = left.id;
    ctx.reply["rightClipId"] = right.id;
    ctx.reply["crossfadeSamples"] = plan.length;
    // requestedSamples is b - a, so a client can compare it with crossfadeSamples to see how much
    // of the span was honoured.
    ctx.reply["requestedSamples"] = saturatingSub(b, a);
    return true;
}

} // namespace quenlar::engine
