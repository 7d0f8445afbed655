/*
 * Three span commands, each checking its parameters and building the new clip lists or start
 * positions in full before it calls recordUndo and writes the session, so a refusal leaves the
 * session and its history as they were. rangeDelete cuts a span out of the chosen tracks.
 * shiftClips moves every clip that starts at or after a position. consolidateRange renders a
 * track's playable audio over a span into a new WAV file and puts one clip on that file in place
 * of the span.
 */
#include "engine/edit/RangeEdits.h"

#include "bridge/ErrorCodes.h"
#include "engine/edit/ClipAudioFile.h"
#include "engine/edit/EditMessages.h"
#include "engine/model/AudioAsset.h"
#include "engine/model/ClipCarve.h"
#include "engine/model/SaturatingArithmetic.h"
#include "engine/snapshot/SnapshotBuilder.h"

#include <algorithm>
#include <cmath>

namespace quenlar::engine {
namespace {

namespace msg = edit_msg;

// Upper bound on a consolidated span; at 48000 Hz it is 86,400,000 samples.
constexpr double kMaxConsolidateSeconds = 1800.0;

// The track's playable audio clips as playback has them.
std::vector<RenderClip> playableClips(const TrackRecord& track) {
    // MIDI clips, muted clips and clips with no loaded asset are left out, so they are silent in
    // the rendering.
    std::vector<RenderClip> clips;
    for (const ClipRecord& clip : track.clips)
        if (clip.kind == "audio" && clip.asset && !clip.muted)
            clips.push_back(renderClipFor(clip));
    return clips;
}

} // namespace

bool rangeDelete(CommandContext& ctx) {
    const auto start = ctx.params.position("startSample");
    const auto end = ctx.params.position("endSample");
    if (!start || !end)
        return ctx.fail(errors::kBadParams, msg::kRangeDeleteRequires);
    // A span of zero length, with start equal to end, is refused as well.
    if (*start >= *end)
        return ctx.fail(errors::kForbidden, msg::kEndBeforeStart);

    std::vector<bool> chosen(ctx.session.tracks.size(), false);
    // Ids that are not strings are ignored. When there is no string id at all (no array, an empty
    // one, or one with only other types), every track is chosen. String ids that match no track
    // choose nothing, and the undo entry is still recorded.
    bool anyString = false;
    if (const json* ids = ctx.params.array("trackIds"))
        for (const json& id : *ids)
            if (id.is_string()) {
                anyString = true;
                // Every track with a matching id is chosen, not only the first.
                for (std::size_t t = 0; t < ctx.session.tracks.size(); ++t)
                    if (ctx.session.tracks[t].id == id.get_ref<const std::string&>())
                        chosen[t] = true;
            }
    if (!anyString)
        std::fill(chosen.begin(), chosen.end(), true);

    // Every track's new clip list is built before any is replaced.
    std::vector<std::vector<ClipRecord>> carved(ctx.session.tracks.size());
    for (std::size_t t = 0; t < ctx.session.tracks.size(); ++t)
        if (chosen[t])
            carved[t] = carvedClips(ctx.session.tracks[t].clips, *start, *end, [&] { return ctx.newId("clip"); });
    // Recorded after all the carving, so a carve that throws leaves no undo entry.
    ctx.recordUndo();
    for (std::size_t t = 0; t < ctx.session.tracks.size(); ++t)
        if (chosen[t])
            ctx.session.tracks[t].clips.swap(carved[t]);
    return true;
}

bool shiftClips(CommandContext& ctx) {
    const auto from = ctx.params.saturatedInt64("fromSample");
    const auto delta = ctx.params.saturatedInt64("deltaSamples");
    if (!from || !delta)
        return ctx.fail(errors::kBadParams, msg::kShiftRequires);
    // An absent trackId, and also an empty string, leave this empty, which chooses every track.
    std::string trackId;
    if (const json* id = ctx.params.find("trackId")) {
        if (!id->is_string())
            return ctx.fail(errors::kBadParams, msg::kShiftTrackNotString);
        trackId = id->get<std::string>();
    }
    const auto chosen = [&](const TrackRecord& track) { return trackId.empty() || track.id == trackId; };

    // Every new start is computed, and checked, before any is written.
    std::vector<std::int64_t> starts;
    for (const TrackRecord& track : ctx.session.tracks) {
        if (!chosen(track))
            continue;
        for (const ClipRecord& clip : track.clips) {
            // Only the clip's start is tested, so a clip that starts before `from` stays put even
            // when it reaches past it.
            if (clip.timelineStartSample < *from)
                continue;
            std::int64_t start = 0;
            std::int64_t end = 0;
            if (!checkedAdd(clip.timelineStartSample, *delta, start))
                return ctx.fail(errors::kForbidden, msg::kPositionOverflow);
            // A shift further left than a clip's start parks the clip at 0. For example, start
            // 1000 with delta -5000 becomes 0, and several clips can end up there.
            start = std::max<std::int64_t>(0, start);
            // `end` is only computed to check that the moved clip's end still fits.
            if (!withinPositionRange(start) || !checkedAdd(start, clip.lengthSamples, end))
                return ctx.fail(errors::kForbidden, msg::kPositionOverflow);
            // The starts are kept in the order the write loop below visits the clips: the same
            // tracks, the same test, and no list changed in between. That lets `next` index them
            // in step.
            starts.push_back(start);
        }
    }
    ctx.recordUndo();
    std::size_t next = 0;
    for (TrackRecord& track : ctx.session.tracks) {
        if (!chosen(track))
            continue;
        for (ClipRecord& clip : track.clips)
            if (clip.timelineStartSample >= *from)
                clip.timelineStartSample = starts[next++];
    }
    return true;
}

bool consolidateRange(CommandContext& ctx) {
    const json* trackId = ctx.params.string("trackId");
    const auto start = ctx.params.saturatedInt64("startSample");
    const auto end = ctx.params.saturatedInt64("endSample");
    const json* outDir = ctx.params.string("outDir");
    if (trackId == nullptr || !start || !end || outDir == nullptr)
        return ctx.fail(errors::kBadParams, msg::kConsolidateRequires);
    const std::string& id = trackId->get_ref<const std::string&>();
    TrackRecord* track = findTrack(ctx.session, id);
    if (track == nullptr)
        return ctx.fail(errors::kUnknownId, msg::kUnknownTrackPrefix + id);
    // The cap follows the session rate.
    const auto longest = static_cast<std::int64_t>(kMaxConsolidateSeconds * ctx.session.sampleRate);
    std::int64_t n = 0;
    // Refuses an end minus start that overflows, is not positive, or exceeds the cap.
    if (!checkedSub(*end, *start, n) || n <= 0 || n > longest)
        return ctx.fail(errors::kForbidden, msg::kInvalidConsolidateRange);

    const std::shared_ptr<const AudioAsset> asset =
        renderClipsAlone(playableClips(*track), *start, n, ctx.session.sampleRate);
    // The file name comes from a fresh id. If the write fails, the function returns with nothing
    // recorded.
    const std::string path = outDir->get<std::string>() + "/" + ctx.newId("consolidated") + ".wav";
    if (!writeClipAudioFile(ctx, *asset, path))
        return false;

    // The span is carved out of every clip on the track, muted and MIDI clips included, and then
    // one clip covering exactly the span is added.
    std::vector<ClipRecord> clips = carvedClips(track->clips, *start, *end, [&] { return ctx.newId("clip"); });
    ClipRecord& clip = clips.emplace_back();
    clip.id = ctx.newId("clip");
    clip.kind = "audio";
    clip.filePath = path;
    clip.timelineStartSample = *start;
    clip.lengthSamples = n;
    clip.asset = asset;
    // The id is copied before sortClips, which can move the new clip and leave the `clip`
    // reference pointing at another element.
    const std::string clipId = clip.id;
    sortClips(clips);

    // The cache entry first: should it fail, no undo entry stands for nothing.
    ctx.services.cacheAsset(path, asset);
    ctx.recordUndo();
    track->clips.swap(clips);
    ctx.reply["clipId"] = clipId;
    ctx.reply["filePath"] = path;
    return true;
}

} // namespace quenlar::engine
