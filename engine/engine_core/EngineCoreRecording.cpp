// EngineCore's recording commands: "transport.record" starts the recorder and
// the MIDI capture, the recording path of "transport.stop" (finishRecordingLocked)
// turns the takes into clips, and "session.getRecordingState" shows a recording in progress. Main
// thread, under coreMutex.
#include "bridge/ErrorCodes.h"
#include "bridge/JsonNumbers.h"
#include "engine/engine_core/EngineCore.h"
#include "engine/model/SaturatingArithmetic.h"
#include "engine/recorder/RecordedMidi.h"
#include "engine/recorder/RecordingPeaks.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace quenlar::engine {

namespace {

// The optional params of transport.record, read with their defaults.
struct RecordParams {
    std::optional<std::int64_t> punchIn; // default: the playhead
    // Default far end of the punch range (2^62). Like every punch value, it is clamped to the
    // playback range before use.
    std::int64_t punchOut = std::int64_t{1} << 62;
    std::int64_t countInBars = 0; // held to the int range
    // Samples played before the punch-in: the playhead starts this far ahead of it.
    std::int64_t preRoll = 0;
    // Only "overdub" changes how the MIDI take is placed at stop; any other string makes a new
    // clip.
    std::string midiMode = "new";
    // Negative values are raised to 0 when stored on the core.
    std::int64_t inputQuantize = 0;
    std::optional<double> sampleRate; // default: the session rate
    bool newTakeLane = false;
};

// The take files' rate must be one an audio device runs at: a WAV header of
// rate 0 or of billions of hertz plays nowhere.
constexpr double kMinTakeSampleRate = 8000.0;
// Used only for an explicitly requested rate. The session rate taken by default is not
// range-checked here.
constexpr double kMaxTakeSampleRate = 768000.0;

// False when a present optional param has a type it cannot be read as.
bool readRecordParams(const json& params, RecordParams& out) {
    // All present keys are read even after one fails, so a false result can leave `out` partly
    // filled. The caller then discards it.
    bool ok = true;
    // An absent key keeps its default. A present key that is not a number only clears `ok`.
    const auto number = [&](const char* key, auto&& store) {
        const auto it = params.find(key);
        if (it == params.end())
            return;
        if (!it->is_number())
            ok = false;
        else
            store(*it);
    };
    number("punchInSample", [&](const json& v) { out.punchIn = bridge::saturatingInt64(v); });
    number("punchOutSample", [&](const json& v) { out.punchOut = bridge::saturatingInt64(v); });
    number("countInBars", [&](const json& v) {
        out.countInBars = bridge::saturatingInt(v);
    });
    number("preRollSamples", [&](const json& v) { out.preRoll = bridge::saturatingInt64(v); });
    number("inputQuantizeSamples", [&](const json& v) { out.inputQuantize = bridge::saturatingInt64(v); });
    // Stored as a double without saturation; the range check in transportRecord decides whether it
    // is usable.
    number("sampleRate", [&](const json& v) { out.sampleRate = v.get<double>(); });
    if (const auto it = params.find("midiMode"); it != params.end()) {
        if (it->is_string())
            out.midiMode = it->get<std::string>();
        else
            ok = false;
    }
    if (const auto it = params.find("newTakeLane"); it != params.end()) {
        if (it->is_boolean())
            out.newTakeLane = it->get<bool>();
        else
            ok = false;
    }
    return ok;
}

// The count-in length: beats of the tempo segment at the punch-in times the
// numerator times the bars, rounded half away from zero, saturated.
std::int64_t countInLength(double samplesPerBeat, int numerator, std::int64_t bars) {
    // Example: 22050 samples per beat, numerator 4 and 2 bars give 176400 samples.
    const double total = std::round(samplesPerBeat * numerator * static_cast<double>(bars));
    // 9.2233720368547758e18 is 2^63, the first double beyond int64's range. The negated test also
    // sends NaN and +inf to the maximum.
    if (!(total < 9.2233720368547758e18))
        return std::numeric_limits<std::int64_t>::max();
    // The lower bound -2^63 converts exactly to int64's minimum; negative totals come from a
    // negative tempo or numerator.
    return static_cast<std::int64_t>(std::max(total, -9.2233720368547758e18));
}

} // namespace

json EngineCore::transportRecord(const json& params, std::string& code, std::string& message) {
    std::lock_guard lock(coreMutex);
    const json noParams = json::object();
    // Params that are not an object read as empty, which then fails the takeDir check.
    const json& p = params.is_object() ? params : noParams;
    const auto takeDir = p.find("takeDir");
    if (takeDir == p.end() || !takeDir->is_string()) {
        code = errors::kBadParams;
        message = errors::msg::kRecordRequiresTakeDir;
        // Every refusal returns the current transport state along with the code and message.
        return transportStateLocked();
    }
    RecordParams options;
    if (!readRecordParams(p, options)) {
        code = errors::kBadParams;
        message = errors::msg::kRecordParamTypes;
        return transportStateLocked();
    }
    // The negated range test rejects any rate outside 8000–768000 Hz, including NaN.
    if (options.sampleRate &&
        !(*options.sampleRate >= kMinTakeSampleRate && *options.sampleRate <= kMaxTakeSampleRate)) {
        code = errors::kBadParams;
        message = errors::msg::kRecordSampleRateRange;
        return transportStateLocked();
    }
    // Checked after parameter validation and before anything in the session or transport changes.
    if (recorder.isActive()) {
        code = errors::kForbidden;
        message = errors::msg::kAlreadyRecording;
        return transportStateLocked();
    }

    std::vector<TakeConfig> configs;
    bool withMidi = false;
    for (const TrackRecord& track : session.tracks) {
        if (!track.armed)
            continue;
        // Armed tracks with an instrument are recorded through MIDI capture, not as audio takes.
        if (!track.instrument.empty()) {
            withMidi = true;
            continue;
        }
        // Each audio take is written to takeDir/<new take id>.wav with the track's own input
        // channel and channel count.
        configs.push_back(TakeConfig{track.id, track.inputChannel,
                                     takeDir->get<std::string>() + "/" + newId("take") + ".wav", track.channels});
    }
    // Refused only when there is neither an audio take nor a MIDI capture to run.
    if (configs.empty() && !withMidi) {
        code = errors::kForbidden;
        message = errors::msg::kNoArmedTracks;
        return transportStateLocked();
    }

    // Punch positions are held to the playback range, so the recorder, the MIDI
    // take and the recording state can take differences of them and the playhead.
    const std::int64_t punchIn = clampPosition(options.punchIn.value_or(transportPosition.load(std::memory_order_acquire)));
    const std::int64_t punchOut = clampPosition(options.punchOut);
    // Kept on the core because placeMidiTakeLocked reads it at stop.
    midiMode = options.midiMode;
    inputQuantizeSamples = std::max<std::int64_t>(0, options.inputQuantize);

    // The recorder starts only when there are audio takes. If it fails, no take lane, capture or
    // transport change has happened yet.
    if (!configs.empty()) {
        std::string error;
        if (!recorder.start(configs, options.sampleRate.value_or(session.sampleRate), punchIn, punchOut, error)) {
            code = errors::kWriteFailed;
            message = error;
            return transportStateLocked();
        }
    }

    // Tells finishRecordingLocked whether the "Record" undo entry already exists.
    takeLanesPrepared = false;
    if (options.newTakeLane) {
        // The undo entry is recorded before the lanes are added, so undoing returns to the session
        // before recording.
        recordUndoLocked("Record");
        takeLanesPrepared = true;
        for (TrackRecord& track : session.tracks)
            if (track.armed)
                activateTakeLaneLocked(track, addTakeLaneLocked(track, std::string()));
        markDirty();
    }

    if (withMidi) {
        // The old capture is cleared before the flag is raised with release order, so midiInEvent
        // only appends to a fresh list.
        std::lock_guard captureLock(midiCaptureMutex);
        capturedMidi.clear();
        midiPunchIn = punchIn;
        midiPunchOut = punchOut;
        midiRecording.store(true, std::memory_order_release);
    }

    publishSnapshot();
    // Example: punch-in 1000 with pre-roll 4000 starts the playhead at 0, since it is held to [0,
    // kMaxSamplePosition].
    transportPosition.store(std::clamp<std::int64_t>(saturatingSub(punchIn, options.preRoll), 0, kMaxSamplePosition),
                            std::memory_order_release);

    // With no count-in bars, playback starts at once.
    if (options.countInBars < 1) {
        transportRun.play();
    } else {
        updateClickTimingLocked();
        const TempoGrid grid = tempoSegments.read();
        int segment = 0;
        // Picks the last segment whose start is at or before the punch-in; if none qualifies,
        // segment 0 is used.
        for (int k = 1; k < grid.count; ++k)
            if (grid.start[k] <= punchIn)
                segment = k;
        const double spb = grid.samplesPerBeat[segment];
        const std::int64_t total = countInLength(spb, session.sigNumerator, options.countInBars);
        countInSamplesPerBeat.store(spb, std::memory_order_release);
        countInTotal.store(total, std::memory_order_release);
        // The count-in lasts at least one sample, even when the computed length is zero or
        // negative. While it runs, midiInEvent captures nothing.
        transportRun.startCountIn(std::max<std::int64_t>(1, total));
    }
    return transportStateLocked();
}

json EngineCore::finishRecordingLocked(bool midiWasRecording) {
    // The recorder is only active when audio takes were started; a MIDI-only recording yields no
    // results here.
    const std::vector<TakeResult> results =
        recorder.isActive() ? recorder.stopAndFinalize() : std::vector<TakeResult>{};
    // One undo entry per recording: recorded here unless transportRecord already did so for new
    // take lanes.
    if (!takeLanesPrepared)
        recordUndoLocked("Record");
    takeLanesPrepared = false;

    json recordedTakes = json::array();
    for (const TakeResult& result : results) {
        json entry = {{"trackId", result.trackId},
                      {"filePath", result.filePath},
                      {"startSample", result.startSample},
                      {"lengthSamples", result.lengthSamples},
                      {"droppedSamples", static_cast<std::uint64_t>(std::max<std::int64_t>(0, result.droppedSamples))}};
        const auto track = std::find_if(session.tracks.begin(), session.tracks.end(),
                                        [&](const TrackRecord& t) { return t.id == result.trackId; });
        // A take of zero length, or one whose track no longer exists, is reported without a clip.
        if (result.lengthSamples > 0 && track != session.tracks.end())
            placeAudioTakeLocked(*track, result, entry);
        recordedTakes.push_back(std::move(entry));
    }

    json recordedMidi = json::array();
    if (midiWasRecording) {
        // The flag is lowered before the swap, so midiInEvent stops appending. The swap leaves
        // capturedMidi empty for the next recording.
        midiRecording.store(false, std::memory_order_release);
        std::vector<CapturedMidiEvent> events;
        {
            std::lock_guard captureLock(midiCaptureMutex);
            events.swap(capturedMidi);
        }
        // An empty capture leaves recordedMidi an empty array and creates no MIDI clip.
        if (!events.empty())
            recordedMidi = placeMidiTakeLocked(events);
    }

    // The session is marked dirty and published even when nothing was placed.
    markDirty();
    publishSnapshot();
    json state = transportStateLocked();
    state["recordedTakes"] = std::move(recordedTakes);
    state["recordedMidi"] = std::move(recordedMidi);
    return state;
}

void EngineCore::placeAudioTakeLocked(TrackRecord& track, const TakeResult& take, json& entry) {
    ClipRecord clip;
    clip.kind = "audio";
    clip.filePath = take.filePath;
    std::string code, message;
    clip.asset = loadAsset(take.filePath, code, message);
    // A take whose file fails to load is still placed, marked as missing its asset.
    clip.missingAsset = clip.asset == nullptr;

    const std::int64_t s = take.startSample;
    const std::int64_t length = take.lengthSamples;
    const std::int64_t start = loopStart.load(std::memory_order_acquire);
    const std::int64_t loopLength = saturatingSub(loopEnd.load(std::memory_order_acquire), start);
    // 2 x loopLength <= length, written so that it cannot overflow.
    const bool looped =
        loopEnabled.load(std::memory_order_acquire) && loopLength >= 1 && s == start && loopLength <= length / 2;

    json clipIds = json::array();
    json laneIds = json::array();
    // A looped take clears one loop length; otherwise the span of the whole take is cleared.
    carveRangeLocked(track, s, saturatingAdd(s, looped ? loopLength : length));
    if (!looped) {
        clip.id = newId("clip");
        clip.timelineStartSample = s;
        clip.lengthSamples = length;
        clipIds.push_back(clip.id);
        track.clips.push_back(std::move(clip));
    } else {
        ensureTakeLanesLocked(track);
        // The number of passes is the take length divided by the loop length, rounded up. Example:
        // length 250 with loop 100 gives 3 passes, at offsets 0, 100 and 200 and lengths 100, 100
        // and 50.
        const std::int64_t passes = length / loopLength + (length % loopLength != 0 ? 1 : 0);
        for (std::int64_t i = 0; i < passes; ++i) {
            ClipRecord pass = clip;
            pass.id = newId("clip");
            pass.timelineStartSample = start;
            pass.sourceOffsetSamples = i * loopLength;
            pass.lengthSamples = std::min(length - i * loopLength, loopLength);
            clipIds.push_back(pass.id);
            // The last pass becomes the track's active clip; each earlier pass goes to a new take
            // lane of its own.
            if (i + 1 == passes) {
                track.clips.push_back(std::move(pass));
            } else {
                const std::string laneId = addTakeLaneLocked(track, std::string());
                // This relies on addTakeLaneLocked having appended the new lane last.
                track.takeLanes.back().clips.push_back(std::move(pass));
                laneIds.push_back(laneId);
            }
        }
    }
    sortClips(track.clips);
    // The reported clip is the last pass, the one left on the track.
    entry["clipId"] = clipIds.back();
    entry["takes"] = clipIds.size();
    entry["clipIds"] = std::move(clipIds);
    entry["takeLaneIds"] = std::move(laneIds);
}

json EngineCore::placeMidiTakeLocked(const std::vector<CapturedMidiEvent>& events) {
    const std::int64_t p = midiPunchIn;
    // The take ends at the playhead at stop, not at midiPunchOut.
    const std::int64_t e = transportPosition.load(std::memory_order_acquire);
    // The take is at least one sample long, even when the playhead stopped at or before the
    // punch-in.
    const std::int64_t recorded = std::max<std::int64_t>(1, saturatingSub(e, p));
    const RecordedMidi paired = pairRecordedMidi(events, e);

    std::vector<CcRecord> ccs;
    for (const RecordedController& c : paired.controllers)
        ccs.push_back(CcRecord{newId("cc"), std::max<std::int64_t>(0, saturatingSub(c.sample, p)), c.controller,
                               c.value});
    std::vector<NoteRecord> notes;
    for (const RecordedNote& n : paired.notes)
        notes.push_back(NoteRecord{newId("note"),
                                   quantizeNoteStart(std::max<std::int64_t>(0, saturatingSub(n.onSample, p)),
                                                     inputQuantizeSamples),
                                   n.lengthSamples, n.pitch, n.velocity});
    // A stable sort keeps notes with equal starts in capture order.
    std::stable_sort(notes.begin(), notes.end(),
                     [](const NoteRecord& a, const NoteRecord& b) { return a.startSample < b.startSample; });

    json entries = json::array();
    for (TrackRecord& track : session.tracks) {
        if (!track.armed || track.instrument.empty())
            continue;
        ClipRecord* target = nullptr;
        // Overdub merges into the first MIDI clip overlapping [punch-in, stop).
        if (midiMode == "overdub")
            for (ClipRecord& clip : track.clips)
                if (clip.kind == "midi" && clip.timelineStartSample < e &&
                    saturatingAdd(clip.timelineStartSample, clip.lengthSamples) > p) {
                    target = &clip;
                    break;
                }
        if (target != nullptr) {
            // Overdub: the take's events move to the clip's time base, each with a new id.
            const std::int64_t shift = saturatingSub(p, target->timelineStartSample);
            for (const CcRecord& cc : ccs)
                target->ccs.push_back(CcRecord{newId("cc"), std::max<std::int64_t>(0, saturatingAdd(cc.timeSamples, shift)),
                                               cc.controller, cc.value});
            for (const NoteRecord& note : notes)
                target->notes.push_back(NoteRecord{newId("note"),
                                                   std::max<std::int64_t>(0, saturatingAdd(note.startSample, shift)),
                                                   note.lengthSamples, note.pitch, note.velocity});
            std::stable_sort(target->notes.begin(), target->notes.end(),
                             [](const NoteRecord& a, const NoteRecord& b) { return a.startSample < b.startSample; });
            // The clip is lengthened to reach the take's end and never shortened.
            target->lengthSamples = std::max(target->lengthSamples, saturatingAdd(shift, recorded));
            entries.push_back({{"trackId", track.id},
                               {"clipId", target->id},
                               {"notes", target->notes.size()},
                               {"merged", true}});
            continue;
        }
        // In "new" mode, or when no clip overlaps, the take's span is cleared first and the new
        // clip replaces what was there.
        carveRangeLocked(track, p, saturatingAdd(p, recorded));
        ClipRecord clip;
        clip.id = newId("clip");
        clip.kind = "midi";
        clip.timelineStartSample = p;
        clip.lengthSamples = recorded;
        clip.notes = notes;
        clip.ccs = ccs;
        entries.push_back({{"trackId", track.id}, {"clipId", clip.id}, {"notes", clip.notes.size()}});
        track.clips.push_back(std::move(clip));
        sortClips(track.clips);
    }
    return entries;
}

json EngineCore::getRecordingState(const json& params, std::string& code, std::string& message) {
    // The default is 256 buckets; any value is then clamped by clampPeakBuckets.
    std::int64_t requested = 256;
    if (params.is_object()) {
        const auto it = params.find("buckets");
        if (it != params.end()) {
            if (!it->is_number()) {
                code = errors::kBadParams;
                message = errors::msg::kRecordingStateBuckets;
                // Unlike transport.record's refusals, this one returns an empty object.
                return json::object();
            }
            requested = bridge::saturatingInt64(*it);
        }
    }
    // Clamped before coreMutex is taken.
    const int buckets = clampPeakBuckets(requested);

    std::lock_guard lock(coreMutex);
    const std::int64_t position = transportPosition.load(std::memory_order_acquire);
    json state = json::object();
    state["recording"] = recordingActive();
    state["positionSamples"] = position;
    state["countInRemainingSamples"] = transportRun.countInRemaining();

    json takes = json::array();
    for (const LiveTake& take : recorder.liveTakes()) {
        const std::vector<double> peaks = foldPeaks(take.peaks, buckets);
        takes.push_back({{"trackId", take.trackId},
                         {"startSample", take.startSample},
                         {"lengthSamples", take.lengthSamples},
                         {"buckets", peaks.empty() ? 0 : buckets},
                         {"peaks", peaks}});
    }
    state["takes"] = std::move(takes);

    json midi = json::array();
    if (midiRecording.load(std::memory_order_acquire)) {
        std::vector<CapturedMidiEvent> events;
        {
            std::lock_guard captureLock(midiCaptureMutex);
            // The capture is copied under its mutex and paired after releasing it, so the MIDI
            // callback is held only for the copy.
            events = capturedMidi;
        }
        const RecordedMidi paired = pairRecordedMidi(events, position);
        json notes = json::array();
        for (const RecordedNote& note : paired.notes) {
            // Note starts are offsets from the punch-in, floored at 0.
            json n = {{"start", std::max<std::int64_t>(0, note.onSample - midiPunchIn)},
                      {"length", note.lengthSamples},
                      {"pitch", note.pitch},
                      {"velocity", note.velocity}};
            // The held flag is added only for notes that are still held.
            if (note.held)
                n["held"] = true;
            notes.push_back(std::move(n));
        }
        // Every armed instrument track shows the same notes in progress.
        for (const TrackRecord& track : session.tracks) {
            if (!track.armed || track.instrument.empty())
                continue;
            midi.push_back({{"trackId", track.id},
                            {"startSample", midiPunchIn},
                            {"lengthSamples", std::max<std::int64_t>(0, position - midiPunchIn)},
                            {"notes", notes}});
        }
    }
    state["midi"] = std::move(midi);
    return state;
}

} // namespace quenlar::engine
