/*
 * Lookups and whole-session tallies over a Session's plain records: scans by id where the first
 * match wins, a clip search that either stops at each track's active clips or also walks its take
 * lanes, the latest clip end, a depth-first walk of bus routing, and an insert count over every
 * chain. The pointers and indices handed out point into the session's vectors, so adding or
 * removing records can leave them stale.
 */
#include "engine/model/Session.h"

#include "engine/model/AudioAsset.h"
#include "engine/model/SaturatingArithmetic.h"

#include <algorithm>
#include <set>

namespace quenlar::engine {
namespace {

// Linear scan. Record is named at each call, so a const session yields a pointer to const.
template <typename Record, typename Records>
Record* findById(Records& records, const std::string& id) {
    for (auto& record : records)
        if (record.id == id)
            return &record;
    return nullptr;
}

} // namespace

// Keeps the asset's file in assetFile before letting go of the asset, so the clip still names its
// source once unloaded; with no asset, assetFile stays as it was.
void ClipRecord::dropAudio() {
    if (asset)
        assetFile = asset->file;
    asset.reset();
}

TrackRecord* findTrack(Session& session, const std::string& trackId) {
    return findById<TrackRecord>(session.tracks, trackId);
}

const TrackRecord* findTrack(const Session& session, const std::string& trackId) {
    return findById<const TrackRecord>(session.tracks, trackId);
}

BusRecord* findBus(Session& session, const std::string& busId) {
    return findById<BusRecord>(session.buses, busId);
}

const BusRecord* findBus(const Session& session, const std::string& busId) {
    return findById<const BusRecord>(session.buses, busId);
}

// Only each track's active clips are searched, not its take lanes; out is written only on a hit.
bool findClip(const Session& session, const std::string& clipId, ClipRef& out) {
    for (std::size_t t = 0; t < session.tracks.size(); ++t)
        for (std::size_t c = 0; c < session.tracks[t].clips.size(); ++c)
            if (session.tracks[t].clips[c].id == clipId) {
                out = ClipRef{t, c};
                return true;
            }
    return false;
}

ClipRecord* findClipAnyLane(Session& session, const std::string& clipId) {
    for (TrackRecord& track : session.tracks) {
        if (ClipRecord* clip = findById<ClipRecord>(track.clips, clipId))
            return clip;
        for (auto& lane : track.takeLanes)
            if (ClipRecord* clip = findById<ClipRecord>(lane.clips, clipId))
                return clip;
    }
    return nullptr;
}

std::int64_t sessionEndSample(const Session& session) {
    std::int64_t end = 0;
    for (const TrackRecord& track : session.tracks)
        for (const ClipRecord& clip : track.clips)
            end = std::max(end, saturatingAdd(clip.timelineStartSample, clip.lengthSamples));
    return end;
}

bool busReaches(const Session& session, const std::string& from, const std::string& target) {
    std::vector<const BusRecord*> stack;
    // The visited set ends cycles: with A out to B and B sending back to A, A is never pushed
    // twice. A name that is no bus is marked but not pushed, and from equal to target counts as
    // reached.
    std::set<std::string> visited;
    const auto visit = [&](const std::string& name) {
        if (name.empty() || !visited.insert(name).second)
            return;
        if (const BusRecord* bus = findBus(session, name))
            stack.push_back(bus);
    };
    visit(from);
    while (!stack.empty()) {
        const BusRecord* bus = stack.back();
        stack.pop_back();
        if (bus->id == target)
            return true;
        visit(bus->output);
        for (const SendRecord& send : bus->sends)
            visit(send.busId);
    }
    return false;
}

std::size_t insertCount(const Session& session) {
    std::size_t count = session.masterInserts.size();
    for (const BusRecord& bus : session.buses)
        count += bus.inserts.size();
    for (const TrackRecord& track : session.tracks)
        count += track.inserts.size();
    return count;
}

void sortClips(std::vector<ClipRecord>& clips) {
    std::stable_sort(clips.begin(), clips.end(), [](const ClipRecord& a, const ClipRecord& b) {
        return a.timelineStartSample < b.timelineStartSample;
    });
}

std::int64_t sourceFrames(const ClipRecord& clip) {
    if (clip.asset)
        return clip.asset->numFrames();
    return saturatingAdd(clip.sourceOffsetSamples, clip.lengthSamples);
}

} // namespace quenlar::engine
