// "session.setSampleRate": every position and length of the session is counted
// in samples of the session rate, and every asset and processor is made for it,
// so a new rate touches nearly everything.

#include "engine/edit/ProjectSettingsEdits.h"

#include "bridge/ErrorCodes.h"
#include "engine/edit/EditMessages.h"
#include "engine/model/AudioAsset.h"
#include "engine/model/FrozenAudio.h"
#include "engine/model/SaturatingArithmetic.h"
#include "engine/operations/ClipStretch.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace quenlar::engine {
namespace {

namespace msg = edit_msg;

constexpr double kSessionRates[] = {44100.0, 48000.0, 88200.0, 96000.0};

void rescaleClip(ClipRecord& clip, double from, double to) {
    for (std::int64_t* value : {&clip.timelineStartSample, &clip.sourceOffsetSamples, &clip.lengthSamples,
                                &clip.fadeInSamples, &clip.fadeOutSamples, &clip.origOffsetSamples,
                                &clip.origLengthSamples})
        *value = rescaleSamples(*value, from, to);
    for (NoteRecord& note : clip.notes) {
        note.startSample = rescaleSamples(note.startSample, from, to);
        note.lengthSamples = rescaleSamples(note.lengthSamples, from, to);
    }
    for (CcRecord& cc : clip.ccs)
        cc.timeSamples = rescaleSamples(cc.timeSamples, from, to);
}

// Every clip of the session: each track's clips and those parked on its take lanes.
template <typename Visit>
void forEachClip(Session& session, Visit&& visit) {
    for (TrackRecord& track : session.tracks) {
        for (ClipRecord& clip : track.clips)
            visit(clip);
        for (TrackRecord::TakeLaneRecord& lane : track.takeLanes)
            for (ClipRecord& clip : lane.clips)
                visit(clip);
    }
}

// The times of the session's records at the new rate; no file is touched.
void rescaleTimes(Session& session, double from, double to) {
    forEachClip(session, [&](ClipRecord& clip) { rescaleClip(clip, from, to); });
    for (MarkerRecord& marker : session.markers)
        marker.positionSamples = rescaleSamples(marker.positionSamples, from, to);
    // Tempo points keep their place in the music as clips and markers do. Two
    // points a lower rate rounds onto one sample leave the later tempo there.
    std::vector<TempoPoint>& tempoMap = session.tempoMap;
    for (TempoPoint& point : tempoMap)
        point.sample = rescaleSamples(point.sample, from, to);
    const auto sameSample = [](const TempoPoint& a, const TempoPoint& b) { return a.sample == b.sample; };
    std::reverse(tempoMap.begin(), tempoMap.end());
    tempoMap.erase(std::unique(tempoMap.begin(), tempoMap.end(), sameSample), tempoMap.end());
    std::reverse(tempoMap.begin(), tempoMap.end());
    for (LaneRecord& lane : session.automationLanes)
        for (AutomationPoint& point : lane.points)
            point.time = rescaleSamples(point.time, from, to);
}

// An audio clip's file loaded again (at the rate loads are made at) and, when
// it is stretched, rendered again within its rescaled region. A file that
// cannot be loaded leaves the clip silent and marked missing.
void reloadClipAudio(ClipRecord& clip, const SourceLoader& load, StretchedAssetCache& stretched) {
    if (clip.kind == "midi")
        return;
    clip.asset = load(clip.filePath);
    clip.missingAsset = !clip.asset;
    if (clip.asset && clip.stretch != 1.0)
        rebakeStretch(clip, load, stretched, StretchedRegion::kept);
}

} // namespace

std::int64_t rescaleSamples(std::int64_t value, double from, double to) {
    // The product first, in extended precision, so that an exact half (80
    // samples from 48 kHz to 44.1 kHz are 73.5) is seen as one.
    const long double scaled = std::round(static_cast<long double>(value) * to / from);
    const auto limit = static_cast<long double>(kMaxSamplePosition);
    return static_cast<std::int64_t>(std::clamp(scaled, -limit, limit));
}

// The new session is built aside: the files are loaded and stretched clips
// rendered before anything is recorded, so a rate change that does not fit in
// memory is refused (by the command frame) with the session as it was.
bool setSampleRate(CommandContext& ctx) {
    const json* rate = ctx.params.number("rate");
    if (rate == nullptr)
        return ctx.fail(errors::kBadParams, msg::kSetSampleRateRequires);
    const double newRate = rate->get<double>();
    if (std::find(std::begin(kSessionRates), std::end(kSessionRates), newRate) == std::end(kSessionRates))
        return ctx.fail(errors::kForbidden, msg::kSampleRateValues);
    Session& session = ctx.session;
    const double oldRate = session.sampleRate;
    if (newRate == oldRate)
        return true; // nothing to record, yet an edit like any other

    // Plugins are made again at the new rate: from the state they have now,
    // which the undo entry keeps as well.
    ctx.services.capturePluginStates();

    Session next = session;
    rescaleTimes(next, oldRate, newRate);
    // Loads decode at the session rate, so the session holds the new one
    // while the files load.
    const SourceLoader load = [&ctx](const std::string& path) {
        std::string code;
        std::string message;
        return ctx.services.loadAsset(path, code, message);
    };
    session.sampleRate = newRate;
    // The renderings at the new rate are held to the limit on their own: those
    // at the old rate go with the session they replace.
    const StretchedAssetCache::Rebuild rebuild(ctx.services.stretchedAssets());
    try {
        forEachClip(next, [&](ClipRecord& clip) { reloadClipAudio(clip, load, ctx.services.stretchedAssets()); });
        for (TrackRecord& track : next.tracks)
            reloadFrozenAudio(track, load);
    } catch (...) {
        session.sampleRate = oldRate;
        throw;
    }
    session.sampleRate = oldRate;

    ctx.recordUndo();
    next.sampleRate = newRate;
    session = std::move(next);
    ctx.services.sampleRateChanged();
    return true;
}

} // namespace quenlar::engine
