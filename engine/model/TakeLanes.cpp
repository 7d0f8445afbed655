/*
 * Lane bookkeeping over a TrackRecord. Lanes are found by id with a linear search and numbered by
 * nextLaneNumber. ensureTakeLanes makes the first lane real, and appendTakeLane and
 * activateTakeLane both call it before anything else, so the active lane id names a lane before
 * either touches the lanes. Activation swaps clip lists between the track and its lanes.
 * promoteLaneRegion only reads a lane and builds cut copies with fresh ids from the caller's
 * newId.
 */
#include "engine/model/TakeLanes.h"

#include "engine/model/SaturatingArithmetic.h"

#include <algorithm>

namespace quenlar::engine {
namespace {

// The next free lane number: the lane count plus one, raised past numbers in use.
std::string nextLaneNumber(const TrackRecord& track) {
    // Counting up from the lane count plus one skips numbers still taken after lanes were removed:
    // with lanes t:lane:1 and t:lane:3 the count gives 3, which is taken, so 4 is returned.
    std::size_t number = track.takeLanes.size() + 1;
    while (findTakeLane(track, track.id + ":lane:" + std::to_string(number)) != nullptr)
        ++number;
    return std::to_string(number);
}

} // namespace

const TakeLane* findTakeLane(const TrackRecord& track, const std::string& laneId) {
    const auto it = std::find_if(track.takeLanes.begin(), track.takeLanes.end(),
                                 [&](const TakeLane& lane) { return lane.id == laneId; });
    // The first lane whose id matches is returned, so a later lane with the same id is never
    // found.
    return it == track.takeLanes.end() ? nullptr : &*it;
}

TakeLane* findTakeLane(TrackRecord& track, const std::string& laneId) {
    // The mutable form reuses the const search; the track came in non-const, so the lane the
    // pointer reaches may be changed.
    return const_cast<TakeLane*>(findTakeLane(static_cast<const TrackRecord&>(track), laneId));
}

void ensureTakeLanes(TrackRecord& track) {
    // Both must hold: a track that has lanes but an empty or stale active id still gets a new
    // front lane, and its existing lanes stay as they are.
    if (!track.takeLanes.empty() && !track.activeTakeLaneId.empty() &&
        findTakeLane(track, track.activeTakeLaneId) != nullptr)
        return;
    const std::string number = nextLaneNumber(track);
    TakeLane lane;
    lane.id = track.id + ":lane:" + number;
    lane.name = "Take " + number;
    // The new lane's own clip list stays empty, since an active lane's clips live in track.clips.
    track.takeLanes.insert(track.takeLanes.begin(), std::move(lane));
    track.activeTakeLaneId = track.takeLanes.front().id;
}

std::string appendTakeLane(TrackRecord& track, const std::string& laneName) {
    // Running this first means a track without lanes gets its active lane 1 before the appended
    // lane is numbered: the count is then 1, so the new lane is 2.
    ensureTakeLanes(track);
    const std::string number = nextLaneNumber(track);
    TakeLane lane;
    lane.id = track.id + ":lane:" + number;
    lane.name = laneName.empty() ? "Take " + number : laneName;
    track.takeLanes.push_back(std::move(lane));
    return track.takeLanes.back().id;
}

bool activateTakeLane(TrackRecord& track, const std::string& laneId) {
    ensureTakeLanes(track);
    // Asking for the lane that is already active returns before any clips move.
    if (laneId == track.activeTakeLaneId)
        return true;
    TakeLane* target = findTakeLane(track, laneId);
    if (target == nullptr)
        return false;
    // Never null here, because ensureTakeLanes left the active id naming a lane.
    TakeLane* active = findTakeLane(track, track.activeTakeLaneId);
    active->clips = std::move(track.clips);
    track.clips = std::move(target->clips);
    // The moved-from list has no guaranteed contents; clearing it leaves the newly active lane's
    // own list empty, as an active lane's list always is.
    target->clips.clear();
    track.activeTakeLaneId = laneId;
    return true;
}

std::vector<ClipRecord> promoteLaneRegion(const TakeLane& lane, std::int64_t a, std::int64_t b,
                                          const NewIdFn& newId) {
    std::vector<ClipRecord> copies;
    for (const ClipRecord& clip : lane.clips) {
        const std::int64_t start = clip.timelineStartSample;
        const std::int64_t end = saturatingAdd(start, clip.lengthSamples);
        // The overlap is half-open: a clip that ends exactly at a, or starts exactly at b, is left
        // out.
        if (start >= b || end <= a)
            continue;
        // Example: a clip at 1000 with length 500, cut to [1200, 2000), gives s = 1200 and e =
        // 1500. The source offset moves on by 200 and the length becomes 300. The fade-in is
        // dropped because the head was cut, and the fade-out is kept because 1500 lies inside.
        const std::int64_t s = std::max(a, start);
        const std::int64_t e = std::min(b, end);
        ClipRecord& copy = copies.emplace_back(clip);
        copy.id = newId("clip");
        copy.timelineStartSample = s;
        copy.sourceOffsetSamples = clampPosition(saturatingAdd(clip.sourceOffsetSamples, saturatingSub(s, start)));
        copy.lengthSamples = saturatingSub(e, s);
        if (start < a)
            copy.fadeInSamples = 0;
        if (end > b)
            copy.fadeOutSamples = 0;
        copy.muted = false;
        copy.notes.clear();
        copy.ccs.clear();
        for (const NoteRecord& note : clip.notes) {
            // Note and CC times are relative to the clip start. Each is made absolute, kept only
            // if it starts in [s, e), then made relative to the copy. A note keeps its full length
            // even when it runs past the cut's end.
            const std::int64_t at = saturatingAdd(start, note.startSample);
            if (at >= s && at < e)
                copy.notes.push_back(NoteRecord{newId("note"), saturatingSub(at, s), note.lengthSamples, note.pitch, note.velocity});
        }
        for (const CcRecord& cc : clip.ccs) {
            const std::int64_t at = saturatingAdd(start, cc.timeSamples);
            if (at >= s && at < e)
                copy.ccs.push_back(CcRecord{newId("cc"), saturatingSub(at, s), cc.controller, cc.value});
        }
    }
    return copies;
}

} // namespace quenlar::engine
