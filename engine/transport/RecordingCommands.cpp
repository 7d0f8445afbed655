#include "engine/transport/RecordingCommands.h"

#include "bridge/ErrorCodes.h"
#include "bridge/JsonNumbers.h"
#include "engine/command/EngineControl.h"
#include "engine/model/ClipCarve.h"
#include "engine/model/SaturatingArithmetic.h"
#include "engine/model/TakeLanes.h"
#include "engine/operations/TransportState.h"
#include "engine/recorder/RecordedMidi.h"
#include "engine/recorder/Recording.h"
#include "engine/render/Transport.h"
#include "engine/transport/TransportMessages.h"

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

    const TransportLoop& loop = ctx.engine().transport().loop;
    const std::int64_t s = take.startSample;
    const std::int64_t length = take.lengthSamples;
    const std::int64_t start = loop.start.load(std::memory_order_acquire);
    const std::int64_t loopLength = saturatingSub(loop.end.load(std::memory_order_acquire), start);
    // 2 x loopLength <= length, written so that it cannot overflow.
    const bool looped =
        loop.enabled.load(std::memory_order_acquire) && loopLength >= 1 && s == start && loopLength <= length / 2;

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

// A take's notes (in start order) and controller events as clips over
// [start, start + length) of at most kMaxNotesPerClip notes each: a take of
// more notes than one clip holds is kept whole in clips layered over one
// another, the first with the controller events. One recordedMidi entry each.
void addTakeClips(CommandContext& ctx, TrackRecord& track, const std::vector<NoteRecord>& notes,
                  const std::vector<CcRecord>& ccs, std::int64_t start, std::int64_t length, json& entries) {
    std::size_t next = 0;
    do {
        const std::size_t count = std::min(kMaxNotesPerClip, notes.size() - next);
        ClipRecord clip;
        clip.id = ctx.newId("clip");
        clip.kind = "midi";
        clip.timelineStartSample = start;
        clip.lengthSamples = length;
        clip.notes.assign(notes.begin() + static_cast<std::ptrdiff_t>(next),
                          notes.begin() + static_cast<std::ptrdiff_t>(next + count));
        if (next == 0)
            clip.ccs = ccs;
        next += count;
        entries.push_back({{"trackId", track.id}, {"clipId", clip.id}, {"notes", clip.notes.size()}});
        track.clips.push_back(std::move(clip));
    } while (next < notes.size());
    sortClips(track.clips);
}

// The captured MIDI as new clips of the recording MIDI tracks, or merged into
// an existing clip in overdub mode; the recordedMidi entries. An overdub whose
// notes the clip it meets cannot take within the note limit is placed as clips
// of its own over that clip, which stays as it was.
json placeMidiTake(CommandContext& ctx, const std::vector<CapturedMidiEvent>& events) {
    const MidiCapture::Take& take = ctx.engine().recording().midi.take;
    const std::int64_t p = take.punchIn;
    // The take ends at the stop or at the punch-out, whichever comes first, as an audio take does.
    const std::int64_t e =
        std::min(ctx.engine().transport().position.load(std::memory_order_acquire), take.punchOut);
    const std::int64_t recorded = std::max<std::int64_t>(1, saturatingSub(e, p));
    RecordedMidi paired = pairRecordedMidi(events, e);
    keepRange(paired, p, e);
    json entries = json::array();
    if (paired.notes.empty() && paired.controllers.empty())
        return entries; // nothing played inside the punch range: no clip, nothing carved

    std::vector<CcRecord> ccs;
    for (const RecordedController& c : paired.controllers)
        ccs.push_back(CcRecord{ctx.newId("cc"), std::max<std::int64_t>(0, saturatingSub(c.sample, p)), c.controller,
                               c.value});
    std::vector<NoteRecord> notes;
    for (const RecordedNote& n : paired.notes)
        notes.push_back(NoteRecord{ctx.newId("note"),
                                   quantizeNoteStart(std::max<std::int64_t>(0, saturatingSub(n.onSample, p)),
                                                     take.inputQuantizeSamples),
                                   n.lengthSamples, n.pitch, n.velocity});
    std::stable_sort(notes.begin(), notes.end(),
                     [](const NoteRecord& a, const NoteRecord& b) { return a.startSample < b.startSample; });

    for (TrackRecord& track : ctx.session.tracks) {
        if (!track.armed || track.instrument.empty())
            continue;
        ClipRecord* target = nullptr;
        if (take.mode == "overdub")
            for (ClipRecord& clip : track.clips)
                if (clip.kind == "midi" && clip.timelineStartSample < e &&
                    saturatingAdd(clip.timelineStartSample, clip.lengthSamples) > p) {
                    target = &clip;
                    break;
                }
        if (target != nullptr && notesFit(target->notes.size(), notes.size())) {
            // Overdub: the take's events move to the clip's time base, each with a new id.
            // Times stay in the position range, as every stored position does.
            const std::int64_t shift = saturatingSub(p, target->timelineStartSample);
            const auto shifted = [shift](std::int64_t time) {
                return std::max<std::int64_t>(0, clampPosition(saturatingAdd(time, shift)));
            };
            for (const CcRecord& cc : ccs)
                target->ccs.push_back(CcRecord{ctx.newId("cc"), shifted(cc.timeSamples), cc.controller, cc.value});
            for (const NoteRecord& note : notes)
                target->notes.push_back(NoteRecord{ctx.newId("note"), shifted(note.startSample), note.lengthSamples,
                                                   note.pitch, note.velocity});
            std::stable_sort(target->notes.begin(), target->notes.end(),
                             [](const NoteRecord& a, const NoteRecord& b) { return a.startSample < b.startSample; });
            target->lengthSamples =
                std::max(target->lengthSamples, clampPosition(saturatingAdd(shift, recorded)));
            entries.push_back({{"trackId", track.id},
                               {"clipId", target->id},
                               {"notes", target->notes.size()},
                               {"merged", true}});
            continue;
        }
        if (target == nullptr)
            carveRange(ctx, track, p, saturatingAdd(p, recorded));
        addTakeClips(ctx, track, notes, ccs, p, recorded, entries);
    }
    return entries;
}

// Starts the transport for a take punched in at punchIn: at once, or after
// `bars` bars of count-in at the tempo segment of the punch-in. The count-in's
// total and beat length are stored before it starts, as the audio thread reads
// them when it runs.
void startTake(CommandContext& ctx, Transport& transport, std::int64_t punchIn, std::int64_t bars) {
    if (bars < 1) {
        transport.run.play();
        return;
    }
    transport.updateClickTiming(ctx.session);
    const TempoGrid grid = transport.tempo.read();
    int segment = 0;
    for (int k = 1; k < grid.count; ++k)
        if (grid.start[k] <= punchIn)
            segment = k;
    const double spb = grid.samplesPerBeat[segment];
    const std::int64_t total = countInLength(spb, ctx.session.sigNumerator, bars);
    transport.countIn.samplesPerBeat.store(spb, std::memory_order_release);
    transport.countIn.total.store(total, std::memory_order_release);
    transport.run.startCountIn(std::max<std::int64_t>(1, total));
}

} // namespace

bool record(CommandContext& ctx) {
    const json* takeDir = ctx.params.string("takeDir");
    if (takeDir == nullptr)
        return ctx.fail(errors::kBadParams, transport_msg::kRecordRequiresTakeDir);
    RecordParams options;
    if (!readRecordParams(ctx.params, options))
        return ctx.fail(errors::kBadParams, transport_msg::kRecordParamTypes);
    if (options.sampleRate &&
        !(*options.sampleRate >= kMinTakeSampleRate && *options.sampleRate <= kMaxTakeSampleRate))
        return ctx.fail(errors::kBadParams, transport_msg::kRecordSampleRateRange);
    EngineControl& engine = ctx.engine();
    Recording& recording = engine.recording();
    Transport& transport = engine.transport();
    if (recording.recorder.isActive())
        return ctx.fail(errors::kForbidden, transport_msg::kAlreadyRecording);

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
        return ctx.fail(errors::kForbidden, transport_msg::kNoArmedTracks);

    // Punch positions are held to the playback range, so the recorder, the MIDI
    // take and the recording state can take differences of them and the playhead.
    const std::int64_t punchIn =
        clampPosition(options.punchIn.value_or(transport.position.load(std::memory_order_acquire)));
    const std::int64_t punchOut = clampPosition(options.punchOut);
    recording.midi.take.mode = options.midiMode;
    recording.midi.take.inputQuantizeSamples = std::max<std::int64_t>(0, options.inputQuantize);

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

    if (withMidi)
        recording.midi.startTake(punchIn, punchOut);

    engine.publish();
    transport.position.store(std::clamp<std::int64_t>(saturatingSub(punchIn, options.preRoll), 0, kMaxSamplePosition),
                             std::memory_order_release);
    startTake(ctx, transport, punchIn, options.countInBars);
    replyTransportState(ctx);
    return true;
}

bool finishRecording(CommandContext& ctx) {
    EngineControl& engine = ctx.engine();
    Recording& recording = engine.recording();
    const bool midiWasRecording = recording.midi.recording();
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
        const std::vector<CapturedMidiEvent> events = recording.midi.finishTake();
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
