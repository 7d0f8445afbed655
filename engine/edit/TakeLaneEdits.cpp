/*
 * Commands on a track's take lanes: adding, activating, renaming and removing lanes, promoting a
 * span of a parked lane onto the track, and comping several spans from parked lanes with joins at
 * the seams. Most start with readLaneTarget (trackId, optional laneId) and ensureTakeLanes, which
 * makes the implied first lane real. Each builds its new state before recordUndo and the write.
 * Promote and comp copy a lane's clips over a span through promoteLaneRegion, carve the same span
 * out of track.clips, append the copies, and sort the result.
 */
#include "engine/edit/TakeLaneEdits.h"

#include "bridge/ErrorCodes.h"
#include "engine/edit/Crossfade.h"
#include "engine/edit/EditMessages.h"
#include "engine/model/ClipCarve.h"
#include "engine/model/SaturatingArithmetic.h"
#include "engine/model/TakeLanes.h"

#include <algorithm>

namespace quenlar::engine {
namespace {

namespace msg = edit_msg;

// Most segments one compTakes call accepts.
constexpr std::size_t kMaxCompSegments = 64;

// What every lane command reads first: the track, and `laneId` (empty when absent).
struct LaneTarget {
    TrackRecord* track = nullptr;
    std::string laneId;
};

// An optional parameter of the given JSON type; a present value of another
// type is refused as "<command> requires <key>: <type>.".
bool optionalParam(CommandContext& ctx, const char* key, bool (json::*test)() const noexcept, const char* type,
                   const json*& out) {
    out = ctx.params.find(key);
    // Absent is accepted and leaves `out` null. A present value must pass `test`, a json member
    // such as is_string.
    if (out == nullptr || ((*out).*test)())
        return true;
    // The refusal names the command through its row name.
    return ctx.fail(errors::kBadParams,
                    bridge::Params::refusal(ctx.row.name, std::string(key) + ": " + type));
}

// The common start: `trackId` names a track; `laneId` is a string when present.
bool readLaneTarget(CommandContext& ctx, LaneTarget& out) {
    const json* trackId = ctx.params.string("trackId");
    if (trackId == nullptr)
        return ctx.fail(errors::kBadParams, std::string(ctx.row.name) + msg::kRequiresTrackId);
    const std::string& id = trackId->get_ref<const std::string&>();
    out.track = findTrack(ctx.session, id);
    if (out.track == nullptr)
        return ctx.fail(errors::kUnknownId, msg::kUnknownTrackPrefix + id);
    const json* laneId = nullptr;
    if (!optionalParam(ctx, "laneId", &json::is_string, "string", laneId))
        return false;
    // When laneId is absent, target.laneId stays empty.
    if (laneId != nullptr)
        out.laneId = laneId->get<std::string>();
    return true;
}

// The lane of that id, or null after the refusal.
TakeLane* lookupLane(CommandContext& ctx, TrackRecord& track, const std::string& laneId) {
    TakeLane* lane = findTakeLane(track, laneId);
    if (lane == nullptr)
        ctx.fail(errors::kUnknownId, msg::kUnknownTakeLanePrefix + laneId);
    return lane;
}

// The common start, then the implied lane made real and the named lane looked
// up; null after a refusal.
TakeLane* namedLane(CommandContext& ctx, LaneTarget& target) {
    if (!readLaneTarget(ctx, target))
        return nullptr;
    // Called before the lookup so that the implied first lane exists and can be named. It runs
    // even when the lookup then refuses.
    ensureTakeLanes(*target.track);
    return lookupLane(ctx, *target.track, target.laneId);
}

NewIdFn idMaker(CommandContext& ctx) {
    // Captures ctx by reference, so the function must not be kept beyond the command.
    return [&ctx](const char* prefix) { return ctx.newId(prefix); };
}

// A fresh copy of a clip: new clip, note and controller-event ids.
ClipRecord copyWithNewIds(CommandContext& ctx, const ClipRecord& clip) {
    // The copy keeps every other field, including the file path and asset.
    ClipRecord copy = clip;
    copy.id = ctx.newId("clip");
    for (NoteRecord& note : copy.notes)
        note.id = ctx.newId("note");
    for (CcRecord& cc : copy.ccs)
        cc.id = ctx.newId("cc");
    return copy;
}

ClipRecord* clipById(std::vector<ClipRecord>& clips, const std::string& id) {
    const auto it = std::find_if(clips.begin(), clips.end(), [&](const ClipRecord& c) { return c.id == id; });
    return it == clips.end() ? nullptr : &*it;
}

// Saturates instead of overflowing for starts and lengths near the limits.
std::int64_t clipEnd(const ClipRecord& clip) { return saturatingAdd(clip.timelineStartSample, clip.lengthSamples); }

} // namespace

bool addTakeLane(CommandContext& ctx) {
    LaneTarget target;
    if (!readLaneTarget(ctx, target))
        return false;
    const json* name = nullptr;
    const json* duplicate = nullptr;
    const json* activate = nullptr;
    if (!optionalParam(ctx, "name", &json::is_string, "string", name) ||
        !optionalParam(ctx, "duplicate", &json::is_boolean, "boolean", duplicate) ||
        !optionalParam(ctx, "activate", &json::is_boolean, "boolean", activate) || !ctx.namesWithinLimit({"name"}))
        return false;
    TrackRecord& track = *target.track;
    ensureTakeLanes(track);
    // The lane count is checked after ensureTakeLanes, so the implied lane counts toward
    // kMaxTakeLanes.
    if (track.takeLanes.size() >= kMaxTakeLanes)
        return ctx.fail(errors::kForbidden, msg::kTooManyTakeLanes);

    // With duplicate true, the track's playing clips are copied onto the new lane under fresh ids.
    // Otherwise the new lane starts empty.
    std::vector<ClipRecord> copies;
    if (duplicate != nullptr && duplicate->get<bool>()) {
        copies.reserve(track.clips.size());
        for (const ClipRecord& clip : track.clips)
            copies.push_back(copyWithNewIds(ctx, clip));
    }
    // The room is reserved before recordUndo, so if the lane vector's growth throws, it throws
    // before any undo entry exists.
    track.takeLanes.reserve(track.takeLanes.size() + 1);
    ctx.recordUndo();
    const std::string laneId = appendTakeLane(track, name != nullptr ? name->get<std::string>() : std::string());
    track.takeLanes.back().clips = std::move(copies);
    // An absent `activate` means activate.
    if (activate == nullptr || activate->get<bool>())
        activateTakeLane(track, laneId);
    ctx.reply["laneId"] = laneId;
    return true;
}

bool setActiveTakeLane(CommandContext& ctx) {
    LaneTarget target;
    if (namedLane(ctx, target) == nullptr)
        return false;
    TrackRecord& track = *target.track;
    // Activating the lane that already plays succeeds as a no-op.
    if (target.laneId == track.activeTakeLaneId)
        return true; // already playing: applies without an undo entry
    ctx.recordUndo();
    activateTakeLane(track, target.laneId);
    return true;
}

bool renameTakeLane(CommandContext& ctx) {
    LaneTarget target;
    if (!readLaneTarget(ctx, target))
        return false;
    const json* name = ctx.params.string("name");
    // An empty name is refused along with a missing one.
    if (name == nullptr || name->get_ref<const std::string&>().empty())
        return ctx.fail(errors::kBadParams, msg::kRenameRequires);
    if (!ctx.namesWithinLimit({"name"}))
        return false;
    ensureTakeLanes(*target.track);
    TakeLane* lane = lookupLane(ctx, *target.track, target.laneId);
    if (lane == nullptr)
        return false;
    // The name is copied before recordUndo, so nothing that can throw is left between the undo
    // entry and the write.
    std::string newName = name->get<std::string>();
    ctx.recordUndo();
    lane->name = std::move(newName);
    return true;
}

bool removeTakeLane(CommandContext& ctx) {
    LaneTarget target;
    if (namedLane(ctx, target) == nullptr)
        return false;
    TrackRecord& track = *target.track;
    // A track must keep at least one lane. That also guarantees index 1 exists below when the
    // first lane goes.
    if (track.takeLanes.size() == 1)
        return ctx.fail(errors::kForbidden, msg::kLastTakeLane);
    ctx.recordUndo();
    if (target.laneId == track.activeTakeLaneId) {
        // The lane before it plays next (the second when it is the first); the
        // clips that were playing leave with the removed lane.
        const auto index = static_cast<std::size_t>(findTakeLane(track, target.laneId) - track.takeLanes.data());
        // For example, removing lane 0 activates lane 1, and removing lane 3 activates lane 2.
        activateTakeLane(track, track.takeLanes[index == 0 ? 1 : index - 1].id);
    }
    const TakeLane* lane = findTakeLane(track, target.laneId);
    // The lane is erased by its position in the vector.
    track.takeLanes.erase(track.takeLanes.begin() + (lane - track.takeLanes.data()));
    return true;
}

bool promoteTake(CommandContext& ctx) {
    LaneTarget target;
    if (!readLaneTarget(ctx, target))
        return false;
    const json* clipId = nullptr;
    if (!optionalParam(ctx, "clipId", &json::is_string, "string", clipId))
        return false;
    TrackRecord& track = *target.track;
    ensureTakeLanes(track);
    const TakeLane* lane = lookupLane(ctx, track, target.laneId);
    if (lane == nullptr)
        return false;
    // Only a parked lane can be promoted from.
    if (lane->id == track.activeTakeLaneId)
        return ctx.fail(errors::kForbidden, msg::kPromoteFromActive);

    const auto startParam = ctx.params.saturatedInt64("startSample");
    const auto endParam = ctx.params.saturatedInt64("endSample");
    std::int64_t a = 0;
    std::int64_t b = 0;
    // With a clipId, the span is that clip's span narrowed by any given bounds. For example, a
    // clip at 1000..5000 with startSample 2000 gives 2000..5000. An empty clipId counts as none.
    if (clipId != nullptr && !clipId->get_ref<const std::string&>().empty()) {
        const std::string& id = clipId->get_ref<const std::string&>();
        const auto it = std::find_if(lane->clips.begin(), lane->clips.end(),
                                     [&](const ClipRecord& clip) { return clip.id == id; });
        if (it == lane->clips.end())
            return ctx.fail(errors::kUnknownId, msg::kUnknownClipOnLanePrefix + id);
        a = it->timelineStartSample;
        b = clipEnd(*it);
        if (startParam)
            a = std::max(a, *startParam);
        if (endParam)
            b = std::min(b, *endParam);
    } else {
        // Without a clip, both bounds are required.
        if (!startParam || !endParam)
            return ctx.fail(errors::kBadParams, msg::kPromoteRequires);
        a = *startParam;
        b = *endParam;
    }
    // Bounds that narrow a clip to nothing are refused here, as is a reversed span.
    if (a >= b)
        return ctx.fail(errors::kForbidden, msg::kPromoteEmpty);
    // Copies of the lane's clips cut to the span, with new ids. A span with nothing in it is
    // refused.
    std::vector<ClipRecord> copies = promoteLaneRegion(*lane, a, b, idMaker(ctx));
    if (copies.empty())
        return ctx.fail(errors::kForbidden, msg::kNothingOnLane);

    // The ids are gathered before the copies are moved out.
    json ids = json::array();
    for (const ClipRecord& copy : copies)
        ids.push_back(copy.id);
    std::vector<ClipRecord> clips = carvedClips(track.clips, a, b, [&] { return ctx.newId("clip"); });
    clips.reserve(clips.size() + copies.size());
    for (ClipRecord& copy : copies)
        clips.push_back(std::move(copy));
    sortClips(clips);
    // The reply is set and the undo recorded, and only then is the new list swapped in.
    ctx.reply["clipIds"] = std::move(ids);
    ctx.recordUndo();
    track.clips.swap(clips);
    return true;
}

namespace {

// One comp segment: a span of the timeline taken from one parked lane.
struct Segment {
    std::size_t lane = 0; // index into the track's lanes
    std::int64_t startSample = 0;
    std::int64_t endSample = 0;
    std::vector<ClipRecord> copies; // the lane's clips cut to the span
    std::string firstClipId;        // the copy starting at the span's start, if any
    std::string lastClipId;         // the copy ending at the span's end, if any
};

// The comp's counts: crossfade at seams, fades at the comp's two ends.
struct CompFades {
    // Zero defaults mean no crossfade and no end fades unless given; the shape defaults to equal
    // power.
    std::int64_t crossfade = 0;
    std::int64_t fadeIn = 0;
    std::int64_t fadeOut = 0;
    std::string shape = "equalPower";
};

bool readCompFades(CommandContext& ctx, CompFades& out) {
    for (auto [key, field] : {std::pair{"crossfadeSamples", &CompFades::crossfade},
                              std::pair{"fadeInSamples", &CompFades::fadeIn},
                              std::pair{"fadeOutSamples", &CompFades::fadeOut}}) {
        // A key that is absent keeps its default. A present key must be a count of zero or more.
        if (!ctx.params.has(key))
            continue;
        const auto value = ctx.params.saturatedInt64(key);
        if (!value || *value < 0)
            return ctx.fail(errors::kBadParams, msg::kCompFadesNotCounts);
        out.*field = *value;
    }
    if (const json* shape = ctx.params.find("shape")) {
        if (!shape->is_string())
            return ctx.fail(errors::kBadParams, msg::kShapeNotString);
        out.shape = shape->get<std::string>();
        // Any shape name knownFadeShape does not accept is refused.
        if (!knownFadeShape(out.shape))
            return ctx.fail(errors::kForbidden, msg::kUnknownCrossfadeShape);
    }
    return true;
}

// Reads and checks the segments in the order given (numbered from 1).
bool readSegments(CommandContext& ctx, TrackRecord& track, const json& entries, std::vector<Segment>& out) {
    std::size_t number = 0;
    for (const json& entry : entries) {
        ++number;
        const bridge::Params fields(entry);
        const json* laneId = fields.string("laneId");
        const auto start = fields.saturatedInt64("startSample");
        const auto end = fields.saturatedInt64("endSample");
        // An entry that is not an object is refused along with one missing a field. The message
        // carries the entry's 1-based number.
        if (!entry.is_object() || laneId == nullptr || !start || !end)
            return ctx.fail(errors::kBadParams,
                            msg::kCompSegmentPrefix + std::to_string(number) + msg::kCompSegmentShape);
        const std::string& id = laneId->get_ref<const std::string&>();
        const TakeLane* lane = lookupLane(ctx, track, id);
        if (lane == nullptr)
            return false;
        // The active lane cannot be a source; its clips are the ones playing.
        if (id == track.activeTakeLaneId)
            return ctx.fail(errors::kForbidden, msg::kCompFromActivePrefix + id + msg::kCompIsActiveLane +
                                                    std::to_string(number) + ").");
        if (*start >= *end)
            return ctx.fail(errors::kForbidden,
                            msg::kCompSegmentPrefix + std::to_string(number) + msg::kCompSegmentEmpty);
        Segment& segment = out.emplace_back();
        // The lane is kept by index into track.takeLanes, which stays valid because compTakes adds
        // or removes no lanes after this point.
        segment.lane = static_cast<std::size_t>(lane - track.takeLanes.data());
        segment.startSample = *start;
        segment.endSample = *end;
    }
    return true;
}

// Joins the clips meeting at a seam: a crossfade when their sources reach
// across it, else butt fades of half the crossfade length.
json joinSeam(std::vector<ClipRecord>& clips, const Segment& earlier, const Segment& later, const CompFades& fades) {
    ClipRecord* left = clipById(clips, earlier.lastClipId);
    ClipRecord* right = clipById(clips, later.firstClipId);
    // No seam is reported when either side has no clip meeting the seam exactly, or either clip is
    // not audio.
    if (left == nullptr || right == nullptr || left->kind != "audio" || right->kind != "audio")
        return json();
    const std::int64_t at = later.startSample;
    json seam = {{"atSample", at}, {"leftClipId", left->id}, {"rightClipId", right->id},
                 {"crossfadeSamples", 0}, {"fadePair", false}};
    const std::int64_t x = fades.crossfade;
    // Without a crossfade length, the seam is still reported, with 0 samples and no fade pair.
    if (x <= 0)
        return seam;
    // The window is split around the seam, with the larger half after it. For example, 101 samples
    // at seam 5000 gives 4950..5051.
    const std::int64_t half = x / 2;
    const CrossfadePlan plan = planCrossfade(*left, *right, saturatingSub(at, half), saturatingAdd(at, x - half));
    // A plan shorter than one sample means the sources cannot overlap there, so butt fades are
    // used instead.
    if (plan.length >= 1) {
        applyCrossfade(*left, *right, plan, fades.shape);
        seam["crossfadeSamples"] = plan.length;
    } else {
        // Each butt fade is held to both clips' lengths. For example, a crossfade of 100 gives a
        // half of 50, and a 30-sample left clip limits both fades to 30.
        const std::int64_t butt = std::min({half, left->lengthSamples, right->lengthSamples});
        left->fadeOutSamples = butt;
        left->fadeOutShape = fades.shape;
        right->fadeInSamples = butt;
        right->fadeInShape = fades.shape;
        seam["fadePair"] = true;
    }
    return seam;
}

// Fades the comp in at its earliest clip and out at the clip that ends last.
void fadeCompEnds(std::vector<ClipRecord>& clips, const json& ids, const CompFades& fades) {
    ClipRecord* first = nullptr;
    ClipRecord* last = nullptr;
    for (ClipRecord& clip : clips) {
        // Only audio clips whose ids came from this comp are considered. The earliest start and
        // the latest end can be two different clips.
        if (clip.kind != "audio" || std::find(ids.begin(), ids.end(), clip.id) == ids.end())
            continue;
        if (first == nullptr || clip.timelineStartSample < first->timelineStartSample)
            first = &clip;
        if (last == nullptr || clipEnd(clip) > clipEnd(*last))
            last = &clip;
    }
    // A clip that already has a fade in, such as a butt fade from a seam, keeps it. The new fade
    // is held to the length left after the fade out: length 1000 with fade out 300 allows at most
    // 700.
    if (first != nullptr && fades.fadeIn > 0 && first->fadeInSamples == 0)
        first->fadeInSamples = std::min(fades.fadeIn, std::max<std::int64_t>(0, saturatingSub(first->lengthSamples,
                                                                                              first->fadeOutSamples)));
    if (last != nullptr && fades.fadeOut > 0 && last->fadeOutSamples == 0)
        last->fadeOutSamples = std::min(fades.fadeOut, std::max<std::int64_t>(0, saturatingSub(last->lengthSamples,
                                                                                              last->fadeInSamples)));
}

} // namespace

// Every segment is checked and promoted, and the new clip list built, before
// anything is recorded; only the implied first lane is made real before the checks.
bool compTakes(CommandContext& ctx) {
    LaneTarget target;
    if (!readLaneTarget(ctx, target))
        return false;
    const json* entries = ctx.params.array("segments");
    // A missing or empty `segments` array is refused, and more than kMaxCompSegments is refused
    // too.
    if (entries == nullptr || entries->empty())
        return ctx.fail(errors::kBadParams, msg::kCompRequires);
    if (entries->size() > kMaxCompSegments)
        return ctx.fail(errors::kForbidden, msg::kCompTooMany);
    CompFades fades;
    if (!readCompFades(ctx, fades))
        return false;
    TrackRecord& track = *target.track;
    ensureTakeLanes(track);
    std::vector<Segment> segments;
    if (!readSegments(ctx, track, *entries, segments))
        return false;

    // The sort is stable, so segments with equal starts keep their given order, and the overlap
    // test then refuses them. Segments that only touch, where one ends at the next one's start,
    // are allowed.
    std::stable_sort(segments.begin(), segments.end(),
                     [](const Segment& x, const Segment& y) { return x.startSample < y.startSample; });
    for (std::size_t k = 1; k < segments.size(); ++k)
        if (segments[k].startSample < segments[k - 1].endSample)
            return ctx.fail(errors::kForbidden, msg::kCompOverlap);
    for (std::size_t k = 0; k < segments.size(); ++k) {
        Segment& segment = segments[k];
        const TakeLane& lane = track.takeLanes[segment.lane];
        // Each segment is promoted from its lane. A segment that covers none of its lane's clips
        // refuses the whole comp, naming the lane and the span.
        segment.copies = promoteLaneRegion(lane, segment.startSample, segment.endSample, idMaker(ctx));
        if (segment.copies.empty())
            return ctx.fail(errors::kForbidden, msg::kCompNothingOnLanePrefix + lane.name + " (" + lane.id +
                                                    msg::kCompInsideSegment + std::to_string(k + 1) + " (" +
                                                    std::to_string(segment.startSample) + ".." +
                                                    std::to_string(segment.endSample) + ").");
        for (const ClipRecord& copy : segment.copies) {
            // When several copies match, the last one matching wins.
            if (copy.timelineStartSample == segment.startSample)
                segment.firstClipId = copy.id;
            if (clipEnd(copy) == segment.endSample)
                segment.lastClipId = copy.id;
        }
    }

    // The work is done on a copy of the track's clips. Each segment's span is carved out in turn
    // and its copies appended; since segments do not overlap, a later carve targets spans apart
    // from earlier copies.
    std::vector<ClipRecord> clips = track.clips;
    json ids = json::array();
    for (Segment& segment : segments) {
        clips = carvedClips(clips, segment.startSample, segment.endSample, [&] { return ctx.newId("clip"); });
        for (ClipRecord& copy : segment.copies) {
            ids.push_back(copy.id);
            clips.push_back(std::move(copy));
        }
    }
    sortClips(clips);
    json seams = json::array();
    // Only segments that meet exactly get a join; a gap between segments gets none.
    for (std::size_t k = 1; k < segments.size(); ++k)
        if (segments[k - 1].endSample == segments[k].startSample)
            if (json seam = joinSeam(clips, segments[k - 1], segments[k], fades); !seam.is_null())
                seams.push_back(std::move(seam));
    // Sorted again once the seams are joined, so the list is in order after anything
    // applyCrossfade changed.
    sortClips(clips);
    // End fades come after the seams, so any fade the seams already set is kept.
    fadeCompEnds(clips, ids, fades);

    ctx.reply["clipIds"] = std::move(ids);
    ctx.reply["seams"] = std::move(seams);
    ctx.reply["segments"] = static_cast<std::uint64_t>(segments.size());
    // The undo is recorded only now, after every check and build has passed.
    ctx.recordUndo();
    track.clips.swap(clips);
    return true;
}

} // namespace quenlar::engine
