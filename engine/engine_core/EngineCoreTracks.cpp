// Session commands that build the session: clearing it, adding tracks (with an
// optional instrument and MIDI clip) and audio clips; and the helpers other
// commands use to find, order and measure clips. Main thread, under coreMutex.

#include "bridge/JsonNumbers.h"
#include "engine/engine_core/EngineCore.h"
#include "engine/engine_core/SaturatingArithmetic.h"

#include "bridge/ErrorCodes.h"
#include "engine/dsp/DspFactory.h"
#include "engine/dsp/IDsp.h"
#include "engine/engine_core/AudioAsset.h"
#include "engine/plugin_host/PluginHost.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace quenlar::engine {
namespace {

// The upper bound for note start and length. clampedInteger also uses it for an unsigned JSON
// integer too large for int64.
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// A gain the mixer can use: a JSON number that stays finite in single precision
// (1e39 would become infinity). Absent and non-number gains are left to the caller.
bool gainFitsFloat(const json& params) {
    const auto it = params.find("gain");
    if (it == params.end() || !it->is_number())
        return true;
    // A value beyond float range casts to infinity and fails the test. For example, 1e39 returns
    // false, while 3e38 passes.
    return std::isfinite(static_cast<float>(it->get<double>()));
}

// A value readInt64 rejects becomes int64 max if it is an unsigned JSON integer, so an over-large
// count clamps to hi. Any other rejected value becomes 0, which is raised to lo when lo is above
// 0. For example, a non-number length with lo 1 becomes 1.
std::int64_t clampedInteger(const json& value, std::int64_t lo, std::int64_t hi) {
    std::int64_t v = 0;
    if (!bridge::readInt64(value, v))
        v = value.is_number_unsigned() ? kInt64Max : 0;
    return std::clamp(v, lo, hi);
}

// Background loading stays on unless the variable is exactly "0". Unset, empty or any other value
// keeps it on.
bool asyncPluginLoadsEnabled() {
    const char* value = std::getenv("QUENLAR_PLUGIN_ASYNC_LOAD");
    return value == nullptr || std::string(value) != "0";
}

} // namespace

json EngineCore::sessionClear() {
    std::lock_guard lock(coreMutex);
    mixAnalysis.dropCacheLocked();

    // This is called before rebuildFromDocLocked replaces the tracks, and after the mix-analysis
    // cache is dropped.
    recordUndoLocked("New project");

    // An empty project that keeps the sample rate, tempo, signature and frame rate.
    json empty = json::object();
    empty["schemaVersion"] = kProjectSchemaVersion;
    empty["tracks"] = json::array();
    empty["sampleRate"] = sampleRate;
    empty["bpm"] = bpm;
    empty["sigNumerator"] = sigNumerator;
    empty["sigDenominator"] = sigDenominator;
    empty["frameRate"] = frameRate;
    rebuildFromDocLocked(empty, nullptr);

    // These run after the rebuild. Pending plugin loads, failed-instrument marks and cached assets
    // belong to the project just cleared.
    invalidatePluginLoadsLocked();
    failedInstrumentLoads.clear();
    assetCache.clear();

    // A new empty project counts as saved. The revision still advances, so anyone polling
    // sessionGetRevision sees the change.
    dirty = false;
    autosaveDirty = false;
    revision.fetch_add(1, std::memory_order_relaxed);

    // The transport and loop atomics are reset before the snapshot is published and the state is
    // returned.
    transportRun.stop();
    transportPosition.store(0, std::memory_order_release);
    loopStart.store(0, std::memory_order_release);
    loopEnd.store(0, std::memory_order_release);
    loopEnabled.store(false, std::memory_order_release);

    publishSnapshot();
    return sessionStateLocked();
}

// Every check that can fail comes before recordUndoLocked. A rejected call therefore sets code and
// message and returns the unchanged state, with no history entry. Rules: a present name must be a
// string; channels must be the integer 1 or 2, default 2; instrument is "plugin:<identifier>" or
// the name of a built-in instrument; midiClip needs timelineStartSample, lengthSamples and
// optional valid notes; gain must fit a float.
json EngineCore::sessionAddTrack(const json& params, std::string& code, std::string& message) {
    std::lock_guard lock(coreMutex);
    // Every failure path still returns a full state document, so the caller always has one to
    // show.
    auto fail = [&](const char* errorCode, std::string text) {
        code = errorCode;
        message = std::move(text);
        return sessionStateLocked();
    };

    const auto nameParam = params.find("name");
    if (nameParam != params.end() && !nameParam->is_string())
        return fail(errors::kBadParams, errors::msg::kTrackNameNotString);

    int channels = 2;
    if (const auto it = params.find("channels"); it != params.end()) {
        std::int64_t value = 0;
        // is_number_integer rejects a float such as 2.0 even though its value would fit.
        if (!it->is_number_integer() || !bridge::readInt64(*it, value) || (value != 1 && value != 2))
            return fail(errors::kBadParams, errors::msg::kTrackChannels);
        channels = static_cast<int>(value);
    }

    std::string instrument;
    if (const auto it = params.find("instrument"); it != params.end()) {
        if (!it->is_string())
            return fail(errors::kBadParams, errors::msg::kInstrumentNotString);
        instrument = it->get<std::string>();
    }
    // rfind at position 0 only tests the prefix. Any other non-empty name is treated as a built-in
    // processor.
    const bool pluginInstrument = instrument.rfind("plugin:", 0) == 0;
    json instrumentParams = json::object();
    if (!instrument.empty() && !pluginInstrument) {
        // This processor is made only to check that it is an instrument and to take its default
        // params as the track's instrumentParams. It is not kept.
        const std::shared_ptr<IDsp> probe = createDsp(instrument);
        if (!probe || !probe->isInstrument())
            return fail(errors::kForbidden, errors::msg::kInstrumentType);
        instrumentParams = probe->params();
    }

    const json* midiClip = nullptr;
    std::int64_t midiStart = 0;
    std::int64_t midiLength = 0;
    if (const auto it = params.find("midiClip"); it != params.end()) {
        if (!it->is_object())
            return fail(errors::kBadParams, errors::msg::kMidiClipRequires);
        const auto start = it->find("timelineStartSample");
        const auto length = it->find("lengthSamples");
        if (start == it->end() || length == it->end() || !bridge::readInt64(*start, midiStart) ||
            !bridge::readInt64(*length, midiLength))
            return fail(errors::kBadParams, errors::msg::kMidiClipRequires);
        if (const auto notesParam = it->find("notes"); notesParam != it->end()) {
            const std::string problem = validateNoteArray(*notesParam, "addTrack midiClip");
            if (!problem.empty())
                return fail(errors::kBadParams, problem);
        }
        midiClip = &*it;
    }

    if (!gainFitsFloat(params))
        return fail(errors::kBadParams, errors::msg::kGainOutOfFloatRange);

    TrackRecord track;
    track.id = newId("track");

    // A plugin instrument: with background loading the first snapshot queues its
    // load and nothing is made here; without it the processor is made at once.
    std::shared_ptr<IDsp> madeInstrument;
    if (pluginInstrument) {
        if (asyncPluginLoadsEnabled()) {
            // This drops the seven-character "plugin:" prefix, so "plugin:abc" gives "abc".
            const std::string identifier = instrument.substr(7);
            // With background loading only the plugin database entry is checked here. A missing
            // pluginHost fails with the same error.
            if (pluginHost == nullptr || pluginHost->descriptionJson(identifier).is_null())
                return fail(errors::kPluginInstrument, errors::msg::kPluginNotInDatabase + identifier);
        } else {
            // The temporary record uses the key under which the instance is stored in
            // liveInstances and later reported in the session state.
            InsertRecord record;
            record.id = track.id + ":instrument";
            record.type = instrument;
            std::string error;
            madeInstrument = createInstanceForRecord(record, error);
            if (!madeInstrument)
                return fail(errors::kPluginInstrument, errors::msg::kCannotInstantiateInstrument + error);
        }
    }

    recordUndoLocked("Add track");

    // Without a name, the track is named by its id.
    track.name = nameParam != params.end() ? nameParam->get<std::string>() : track.id;
    if (const auto it = params.find("gain"); it != params.end() && it->is_number())
        track.gain = static_cast<float>(it->get<double>());
    track.channels = channels;
    track.instrument = instrument;
    track.instrumentParams = std::move(instrumentParams);
    if (madeInstrument) {
        const std::string key = track.id + ":instrument";
        liveInstances[key] = std::move(madeInstrument);
        // The origin records the instrument type and the current sample rate beside the instance
        // made at once.
        liveInstanceOrigins[key] = LiveInstanceOrigin{instrument, sampleRate};
    }

    json result = json::object();
    result["trackId"] = track.id;
    if (midiClip != nullptr) {
        ClipRecord clip;
        clip.id = newId("clip");
        clip.kind = "midi";
        clip.timelineStartSample = midiStart;
        // The clip is at least one sample long, so 0 or -5 becomes 1. appendNotesLocked can then
        // lengthen it to cover its notes.
        clip.lengthSamples = std::max<std::int64_t>(midiLength, 1);
        result["clipId"] = clip.id;
        if (const auto notesParam = midiClip->find("notes"); notesParam != midiClip->end()) {
            json noteIds = appendNotesLocked(clip, *notesParam);
            result["added"] = noteIds.size();
            result["noteIds"] = std::move(noteIds);
        }
        track.clips.push_back(std::move(clip));
    }

    tracks.push_back(std::move(track));
    markDirty();
    publishSnapshot();

    json state = sessionStateLocked();
    // update merges trackId, clipId, added and noteIds over the state, replacing any key of the
    // same name.
    state.update(result);
    return state;
}

// Requires a string trackId, a string filePath and an integer timelineStartSample. The asset is
// loaded before recordUndoLocked, so an unknown track, empty path or failed load leaves the
// session and history as they were.
json EngineCore::sessionAddClip(const json& params, std::string& code, std::string& message) {
    std::lock_guard lock(coreMutex);
    auto fail = [&](const char* errorCode, std::string text) {
        code = errorCode;
        message = std::move(text);
        return sessionStateLocked();
    };

    const auto trackId = params.find("trackId");
    const auto filePath = params.find("filePath");
    const auto start = params.find("timelineStartSample");
    std::int64_t timelineStart = 0;
    if (trackId == params.end() || !trackId->is_string() || filePath == params.end() || !filePath->is_string() ||
        start == params.end() || !bridge::readInt64(*start, timelineStart))
        return fail(errors::kBadParams, errors::msg::kAddClipRequires);

    // Optional numbers: a fraction is cut off; anything else that is present is malformed.
    std::int64_t sourceOffset = 0;
    std::int64_t requestedLength = 0;
    const auto offsetParam = params.find("sourceOffsetSamples");
    const auto lengthParam = params.find("lengthSamples");
    // A fraction is cut off, so 10.9 gives 10. An absent field keeps 0.
    if ((offsetParam != params.end() && !bridge::readTruncatedInt64(*offsetParam, sourceOffset)) ||
        (lengthParam != params.end() && !bridge::readTruncatedInt64(*lengthParam, requestedLength)))
        return fail(errors::kBadParams, errors::msg::kAddClipRequires);
    if (!gainFitsFloat(params))
        return fail(errors::kBadParams, errors::msg::kGainOutOfFloatRange);

    const std::string id = trackId->get<std::string>();
    const auto track = std::find_if(tracks.begin(), tracks.end(), [&](const TrackRecord& t) { return t.id == id; });
    if (track == tracks.end())
        return fail(errors::kUnknownId, std::string(errors::msg::kUnknownTrackPrefix) + id);

    const std::string path = filePath->get<std::string>();
    if (path.empty())
        return fail(errors::kBadParams, errors::msg::kAddClipEmptyPath);

    std::string loadCode;
    std::string loadMessage;
    const std::shared_ptr<const AudioAsset> asset = loadAsset(path, loadCode, loadMessage);
    // The loader's own error code and message are passed through to the caller.
    if (!asset)
        return fail(loadCode.c_str(), loadMessage);

    recordUndoLocked("Add clip");

    ClipRecord clip;
    clip.id = newId("clip");
    clip.filePath = path;
    clip.timelineStartSample = timelineStart;
    clip.sourceOffsetSamples = sourceOffset;
    // An offset past the asset's end (or before its start) leaves a length of at
    // most 0 available; the clip then plays nothing.
    const std::int64_t available = std::max<std::int64_t>(0, saturatingAdd(asset->numFrames(), -sourceOffset));
    if (lengthParam == params.end())
        clip.lengthSamples = available;
    else
        clip.lengthSamples = requestedLength < 0 ? 0 : std::min(requestedLength, available);
    if (const auto it = params.find("gain"); it != params.end() && it->is_number())
        clip.gain = static_cast<float>(it->get<double>());
    clip.asset = asset;

    // The id is copied before the move, which may leave clip.id empty.
    const std::string clipId = clip.id;
    track->clips.push_back(std::move(clip));
    // std::sort is not stable, so clips that share a start sample may change their order, unlike
    // in sortClips.
    std::sort(track->clips.begin(), track->clips.end(), [](const ClipRecord& a, const ClipRecord& b) {
        return a.timelineStartSample < b.timelineStartSample;
    });
    markDirty();
    publishSnapshot();

    json state = sessionStateLocked();
    state["clipId"] = clipId;
    state["assetSampleRate"] = asset->sampleRate;
    state["assetLengthSamples"] = asset->numFrames();
    state["assetChannels"] = asset->numChannels();
    return state;
}

// Searches only each track's main clip list, not its take lanes, and returns the first match as
// track and clip indices. out is left untouched when nothing matches. The indices stop being valid
// once tracks or that track's clips are added, removed or sorted.
bool EngineCore::findClipLocked(const std::string& clipId, ClipRef& out) const {
    for (std::size_t t = 0; t < tracks.size(); ++t)
        for (std::size_t c = 0; c < tracks[t].clips.size(); ++c)
            if (tracks[t].clips[c].id == clipId) {
                out = ClipRef{t, c};
                return true;
            }
    return false;
}

// Checks each track's main clips before its take lanes. The pointer stays valid only until the
// vector that holds the clip changes.
ClipRecord* EngineCore::findClipAnyLaneLocked(const std::string& clipId) {
    for (TrackRecord& track : tracks) {
        for (ClipRecord& clip : track.clips)
            if (clip.id == clipId)
                return &clip;
        for (auto& lane : track.takeLanes)
            for (ClipRecord& clip : lane.clips)
                if (clip.id == clipId)
                    return &clip;
    }
    return nullptr;
}

// This is the latest end among main-list clips, or 0 with none; take-lane clips do not count.
// saturatingAdd keeps a huge start plus length from overflowing.
std::int64_t EngineCore::sessionEndSampleLocked() const {
    std::int64_t end = 0;
    for (const TrackRecord& track : tracks)
        for (const ClipRecord& clip : track.clips)
            end = std::max(end, saturatingAdd(clip.timelineStartSample, clip.lengthSamples));
    return end;
}

void EngineCore::sortClips(std::vector<ClipRecord>& clips) {
    // Clips that share a start sample keep their existing order.
    std::stable_sort(clips.begin(), clips.end(), [](const ClipRecord& a, const ClipRecord& b) {
        return a.timelineStartSample < b.timelineStartSample;
    });
}

// Returns an empty string when every note is valid. Otherwise it returns a message naming the
// caller and the first bad index, such as "addTrack midiClip note 2 requires startSample,
// lengthSamples, pitch.". Velocity is not checked here.
std::string EngineCore::validateNoteArray(const json& notesParam, const std::string& name) {
    if (!notesParam.is_array() || notesParam.empty())
        return name + " requires a non-empty notes array.";
    for (std::size_t i = 0; i < notesParam.size(); ++i) {
        const json& note = notesParam[i];
        const bool ok = note.is_object() && note.contains("startSample") && note["startSample"].is_number_integer() &&
                        note.contains("lengthSamples") && note["lengthSamples"].is_number_integer() &&
                        note.contains("pitch") && note["pitch"].is_number_integer();
        if (!ok)
            return name + " note " + std::to_string(i) + " requires startSample, lengthSamples, pitch.";
    }
    return {};
}

// Expects notes already passed by validateNoteArray. The clip grows to cover its latest note and
// never shrinks: a 1000-sample clip with a note at 900 lasting 300 becomes 1200.
json EngineCore::appendNotesLocked(ClipRecord& clip, const json& notesParam) {
    json ids = json::array();
    std::int64_t latestEnd = clip.lengthSamples;
    for (const json& n : notesParam) {
        NoteRecord note;
        note.id = newId("note");
        // Start is held at 0 or above, length at 1 or above, and pitch within 0–127.
        note.startSample = clampedInteger(n["startSample"], 0, kInt64Max);
        note.lengthSamples = clampedInteger(n["lengthSamples"], 1, kInt64Max);
        note.pitch = static_cast<int>(clampedInteger(n["pitch"], 0, 127));
        note.velocity = 100;
        if (const auto v = n.find("velocity"); v != n.end() && v->is_number()) {
            const double velocity = v->get<double>();
            // Truncated, then clamped: 64.9 gives 64, 0.5 gives 1, and 200 gives 127. An absent or
            // non-number velocity keeps 100.
            note.velocity = static_cast<int>(std::clamp(std::trunc(velocity), 1.0, 127.0));
        }
        latestEnd = std::max(latestEnd, saturatingAdd(note.startSample, note.lengthSamples));
        ids.push_back(note.id);
        clip.notes.push_back(std::move(note));
    }
    clip.lengthSamples = latestEnd;
    return ids;
}

} // namespace quenlar::engine
