#include "engine/transport/RecordingCommands.h"

#include "bridge/ErrorCodes.h"
#include "bridge/JsonNumbers.h"
#include "engine/command/EngineControl.h"
#include "engine/model/ClipCarve.h"
#include "engine/model/SaturatingArithmetic.h"
#include "engine/model/TakeLanes.h"
#include "engine/operations/RecordingControls.h"
#include "engine/operations/TransportControls.h"
#include "engine/operations/TransportState.h"
#include "engine/recorder/RecordedMidi.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace quenlar::engine {
namespace {

// The optional params of transport.record, read with their defaults.
struct RecordParams {
    std::optional<std::int64_t> punchIn; // default: the playhead
    std::int64_t punchOut = std::int64_t{1} << 62;
    std::int64_t countInBars = 0; // held to the int range
    std::int64_t preRoll = 0;
    std::string midiMode = "new";
    std::int64_t inputQuantize = 0;
    std::optional<double> sampleRate; // default: the session rate
    bool newTakeLane = false;
};

// The take files' rate must be one an audio device runs at: a WAV header of
// rate 0 or of billions of hertz plays nowhere.
constexpr double kMinTakeSampleRate = 8000.0;
constexpr double kMaxTakeSampleRate = 768000.0;

// False when a present optional param has a type it cannot be read as.
bool readRecordParams(const bridge::Params& params, RecordParams& out) {
    bool ok = true;
    const auto number = [&](const char* key, auto&& store) {
        const json* value = params.find(key);
        if (value == nullptr)
            return;
        if (!value->is_number())
            ok = false;
        else
            store(*value);
    };
    number("punchInSample", [&](const json& v) { out.punchIn = bridge::saturatingInt64(v); });
    number("punchOutSample", [&](const json& v) { out.punchOut = bridge::saturatingInt64(v); });
    number("countInBars", [&](const json& v) { out.countInBars = bridge::saturatingInt(v); });
    number("preRollSamples", [&](const json& v) { out.preRoll = bridge::saturatingInt64(v); });
    number("inputQuantizeSamples", [&](const json& v) { out.inputQuantize = bridge::saturatingInt64(v); });
    number("sampleRate", [&](const json& v) { out.sampleRate = v.get<double>(); });
    if (const json* mode = params.find("midiMode")) {
        if (mode->is_string())
            out.midiMode = mode->get<std::string>();
        else
            ok = false;
    }
    if (const json* lane = params.find("newTakeLane")) {
        if (lane->is_boolean())
            out.newTakeLane = lane->get<bool>();
        else
            ok = false;
    }
    return ok;
}

// The count-in length: beats of the tempo segment at the punch-in times the
// numerator times the bars, rounded half away from zero, saturated.
std::int64_t countInLength(double samplesPerBeat, int numerator, std::int64_t bars) {
    const double total = std::round(samplesPerBeat * numerator * static_cast<double>(bars));
    if (!(total < 9.2233720368547758e18))
        return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(std::max(total, -9.2233720368547758e18));
}

// Removes [a, b) from the track's active clips (see carvedClips).
void carveRange(CommandContext& ctx, TrackRecord& track, std::int64_t a, std::int64_t b) {
    track.clips = carvedClips(track.clips, a, b, [&ctx] { return ctx.newId("clip"); });
}

// One finished take as one clip, or one clip per loop pass with the earlier
// passes on new take lanes; fills the entry's clip keys.
void placeAudioTake(CommandContext& ctx, TrackRecord& track, const TakeResult& take, json& entry) {
    ClipRecord clip;
    clip.kind = "audio";
    clip.filePath = take.filePath;
    std::string code, message;
    clip.asset = ctx.services.loadAsset(take.filePath, code, message);
    clip.missingAsset = clip.asset == nullptr;

    const TransportControls& transport = ctx.engine().transport();
    const std::int64_t s = take.startSample;
    const std::int64_t length = take.lengthSamples;
    const std::int64_t start = transport.loopStart.load(std::memory_order_acquire);
    const std::int64_t loopLength = saturatingSub(transport.loopEnd.load(std::memory_order_acquire), start);
    // 2 x loopLength <= length, written so that it cannot overflow.
    const bool looped = transport.loopEnabled.load(std::memory_order_acquire) && loopLength >= 1 && s == start &&
                        loopLength <= length / 2;

    json clipIds = json::array();
    json laneIds = json::array();
    carveRange(ctx, track, s, saturatingAdd(s, looped ? loopLength : length));
    if (!looped) {
        clip.id = ctx.newId("clip");
        clip.timelineStartSample = s;
        clip.lengthSamples = length;
        clipIds.push_back(clip.id);
        track.clips.push_back(std::move(clip));
    } else {
        ensureTakeLanes(track);
        const std::int64_t passes = length / loopLength + (length % loopLength != 0 ? 1 : 0);
        for (std::int64_t i = 0; i < passes; ++i) {
            ClipRecord pass = clip;
            pass.id = ctx.newId("clip");
            pass.timelineStartSample = start;
            pass.sourceOffsetSamples = i * loopLength;
            pass.lengthSamples = std::min(length - i * loopLength, loopLength);
            clipIds.push_back(pass.id);
            if (i + 1 == passes) {
                track.clips.push_back(std::move(pass));
            } else {
                const std::string laneId = appendTakeLane(track, std::string());
                track.takeLanes.back().clips.push_back(std::move(pass));
                laneIds.push_back(laneId);
            }
        }
    }
    sortClips(track.clips);
    entry["clipId"] = clipIds.back();
    entry["takes"] = clipIds.size();
    entry["clipIds"] = std::move(clipIds);
    entry["takeLaneIds"] = std::move(laneIds);
}

// The captured MIDI as new clips of the recording MIDI tracks, or merged into
// an existing clip in overdub mode; the recordedMidi entries.
json placeMidiTake(CommandContext& ctx, const std::vector<CapturedMidiEvent>& events) {
    const RecordingControls& recording = ctx.engine().recording();
    const std::int64_t p = recording.midiPunchIn;
    const std::int64_t e = ctx.engine().transport().position.load(std::memory_order_acquire);
    const std::int64_t recorded = std::max<std::int64_t>(1, saturatingSub(e, p));
    const RecordedMidi paired = pairRecordedMidi(events, e);

    std::vector<CcRecord> ccs;
    for (const RecordedController& c : paired.controllers)
        ccs.push_back(CcRecord{ctx.newId("cc"), std::max<std::int64_t>(0, saturatingSub(c.sample, p)), c.controller,
                               c.value});
    std::vector<NoteRecord> notes;
    for (const RecordedNote& n : paired.notes)
        notes.push_back(NoteRecord{ctx.newId("note"),
                                   quantizeNoteStart(std::max<std::int64_t>(0, saturatingSub(n.onSample, p)),
                                                     recording.inputQuantizeSamples),
                                   n.lengthSamples, n.pitch, n.velocity});
    std::stable_sort(notes.begin(), notes.end(),
                     [](const NoteRecord& a, const NoteRecord& b) { return a.startSample < b.startSample; });

    json entries = json::array();
    for (TrackRecord& track : ctx.session.tracks) {
        if (!track.armed || track.instrument.empty())
            continue;
        ClipRecord* target = nullptr;
        if (recording.midiMode == "overdub")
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
                target->ccs.push_back(CcRecord{ctx.newId("cc"),
                                               std::max<std::int64_t>(0, saturatingAdd(cc.timeSamples, shift)),
                                               cc.controller, cc.value});
            for (const NoteRecord& note : notes)
                target->notes.push_back(NoteRecord{ctx.newId("note"),
                                                   std::max<std::int64_t>(0, saturatingAdd(note.startSample, shift)),
                                                   note.lengthSamples, note.pitch, note.velocity});
            std::stable_sort(target->notes.begin(), target->notes.end(),
                             [](const NoteRecord& a, const NoteRecord& b) { return a.startSample < b.startSample; });
            target->lengthSamples = std::max(target->lengthSamples, saturatingAdd(shift, recorded));
            entries.push_back({{"trackId", track.id},
                               {"clipId", target->id},
                               {"notes", target->notes.size()},
                               {"merged", true}});
            continue;
        }
        carveRange(ctx, track, p, saturatingAdd(p, recorded));
        ClipRecord clip;
        clip.id = ctx.newId("clip");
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

} // namespace

bool record(CommandContext& ctx) {
    const json* takeDir = ctx.params.string("takeDir");
    if (takeDir == nullptr)
        return ctx.fail(errors::kBadParams, errors::msg::kRecordRequiresTakeDir);
    RecordParams options;
    if (!readRecordParams(ctx.params, options))
        return ctx.fail(errors::kBadParams, errors::msg::kRecordParamTypes);
    if (options.sampleRate &&
        !(*options.sampleRate >= kMinTakeSampleRate && *options.sampleRate <= kMaxTakeSampleRate))
        return ctx.fail(errors::kBadParams, errors::msg::kRecordSampleRateRange);
    EngineControl& engine = ctx.engine();
    RecordingControls& recording = engine.recording();
    TransportControls& transport = engine.transport();
    if (recording.recorder.isActive())
        return ctx.fail(errors::kForbidden, errors::msg::kAlreadyRecording);

    std::vector<TakeConfig> configs;
    bool withMidi = false;
    for (const TrackRecord& track : ctx.session.tracks) {
        if (!track.armed)
            continue;
        if (!track.instrument.empty()) {
            withMidi = true;
            continue;
        }
        configs.push_back(TakeConfig{track.id, track.inputChannel,
                                     takeDir->get<std::string>() + "/" + ctx.newId("take") + ".wav", track.channels});
    }
    if (configs.empty() && !withMidi)
        return ctx.fail(errors::kForbidden, errors::msg::kNoArmedTracks);

    // Punch positions are held to the playback range, so the recorder, the MIDI
    // take and the recording state can take differences of them and the playhead.
    const std::int64_t punchIn =
        clampPosition(options.punchIn.value_or(transport.position.load(std::memory_order_acquire)));
    const std::int64_t punchOut = clampPosition(options.punchOut);
    recording.midiMode = options.midiMode;
    recording.inputQuantizeSamples = std::max<std::int64_t>(0, options.inputQuantize);

    if (!configs.empty()) {
        std::string error;
        if (!recording.recorder.start(configs, options.sampleRate.value_or(ctx.session.sampleRate), punchIn, punchOut,
                                      error))
            return ctx.fail(errors::kWriteFailed, std::move(error));
    }

    recording.takeLanesPrepared = false;
    if (options.newTakeLane) {
        ctx.services.recordUndo("Record");
        recording.takeLanesPrepared = true;
        for (TrackRecord& track : ctx.session.tracks)
            if (track.armed)
                activateTakeLane(track, appendTakeLane(track, std::string()));
        engine.markDirty();
    }

    if (withMidi) {
        std::lock_guard captureLock(recording.captureMutex);
        recording.capturedMidi.clear();
        recording.midiPunchIn = punchIn;
        recording.midiPunchOut = punchOut;
        recording.midiRecording.store(true, std::memory_order_release);
    }

    engine.publish();
    transport.position.store(std::clamp<std::int64_t>(saturatingSub(punchIn, options.preRoll), 0, kMaxSamplePosition),
                             std::memory_order_release);

    if (options.countInBars < 1) {
        transport.run.play();
    } else {
        engine.updateClickTiming();
        const TempoGrid grid = recording.tempoSegments.read();
        int segment = 0;
        for (int k = 1; k < grid.count; ++k)
            if (grid.start[k] <= punchIn)
                segment = k;
        const double spb = grid.samplesPerBeat[segment];
        const std::int64_t total = countInLength(spb, ctx.session.sigNumerator, options.countInBars);
        recording.countInSamplesPerBeat.store(spb, std::memory_order_release);
        recording.countInTotal.store(total, std::memory_order_release);
        transport.run.startCountIn(std::max<std::int64_t>(1, total));
    }
    replyTransportState(ctx);
    return true;
}

bool finishRecording(CommandContext& ctx) {
    EngineControl& engine = ctx.engine();
    RecordingControls& recording = engine.recording();
    const bool midiWasRecording = recording.midiRecording.load(std::memory_order_acquire);
    if (!midiWasRecording && !recording.recorder.isActive())
        return false;

    const std::vector<TakeResult> results =
        recording.recorder.isActive() ? recording.recorder.stopAndFinalize() : std::vector<TakeResult>{};
    if (!recording.takeLanesPrepared)
        ctx.services.recordUndo("Record");
    recording.takeLanesPrepared = false;

    json recordedTakes = json::array();
    for (const TakeResult& result : results) {
        json entry = {{"trackId", result.trackId},
                      {"filePath", result.filePath},
                      {"startSample", result.startSample},
                      {"lengthSamples", result.lengthSamples},
                      {"droppedSamples", static_cast<std::uint64_t>(std::max<std::int64_t>(0, result.droppedSamples))}};
        TrackRecord* track = findTrack(ctx.session, result.trackId);
        if (result.lengthSamples > 0 && track != nullptr)
            placeAudioTake(ctx, *track, result, entry);
        recordedTakes.push_back(std::move(entry));
    }

    json recordedMidi = json::array();
    if (midiWasRecording) {
        recording.midiRecording.store(false, std::memory_order_release);
        std::vector<CapturedMidiEvent> events;
        {
            std::lock_guard captureLock(recording.captureMutex);
            events.swap(recording.capturedMidi);
        }
        if (!events.empty())
            recordedMidi = placeMidiTake(ctx, events);
    }

    engine.markDirty();
    engine.publish();
    replyTransportState(ctx);
    ctx.reply["recordedTakes"] = std::move(recordedTakes);
    ctx.reply["recordedMidi"] = std::move(recordedMidi);
    return true;
}

} // namespace quenlar::engine
