// "session.getRecordingState": a recording in progress as the front end draws
// it, the live takes' coarse peaks and the MIDI notes captured so far. Plain
// frame: the core mutex is held throughout.

#include "bridge/ErrorCodes.h"
#include "bridge/JsonNumbers.h"
#include "engine/command/EngineControl.h"
#include "engine/recorder/RecordedMidi.h"
#include "engine/recorder/Recording.h"
#include "engine/recorder/RecordingPeaks.h"
#include "engine/render/Transport.h"
#include "engine/session/SessionCommands.h"
#include "engine/session/SessionMessages.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace quenlar::engine {

bool getRecordingState(CommandContext& ctx) {
    // Without "buckets" the count is 256. Any number is saturated to int64 and then bounded by
    // clampPeakBuckets, and a non-number is refused.
    std::int64_t requested = 256;
    if (const json* buckets = ctx.params.find("buckets")) {
        if (!buckets->is_number())
            return ctx.fail(errors::kBadParams, session_msg::kRecordingStateBuckets);
        requested = bridge::saturatingInt64(*buckets);
    }
    const int buckets = clampPeakBuckets(requested);

    EngineControl& engine = ctx.engine();
    const Recording& recording = engine.recording();
    const Transport& transport = engine.transport();
    const std::int64_t position = transport.position.load(std::memory_order_acquire);
    json state = json::object();
    state["recording"] = recording.active();
    state["positionSamples"] = position;
    state["countInRemainingSamples"] = transport.run.countInRemaining();

    json takes = json::array();
    for (const LiveTake& take : recording.recorder.liveTakes()) {
        const std::vector<double> peaks = foldPeaks(take.peaks, buckets);
        takes.push_back({{"trackId", take.trackId},
                         {"startSample", take.startSample},
                         {"lengthSamples", take.lengthSamples},
                         {"buckets", peaks.empty() ? 0 : buckets},
                         {"peaks", peaks}});
    }
    state["takes"] = std::move(takes);

    json midi = json::array();
    if (recording.midi.recording()) {
        // Once the playhead has passed the punch-out, the take ends there: nothing
        // after it is part of the take, and notes held across it end there.
        const std::int64_t punchIn = recording.midi.take.punchIn;
        // Reaching the punch-out exactly counts as punched out.
        const bool punchedOut = recording.midi.take.punchOut <= position;
        const std::int64_t end = punchedOut ? recording.midi.take.punchOut : position;
        RecordedMidi paired = pairRecordedMidi(recording.midi.eventsSoFar(), end);
        // The minimum lower bound keeps everything earlier and drops only what lies from `end` on.
        if (punchedOut)
            keepRange(paired, std::numeric_limits<std::int64_t>::min(), end);
        json notes = json::array();
        for (const RecordedNote& note : paired.notes) {
            // Note starts are relative to punch-in and clamped at zero. With punchIn 48000 and
            // onSample 47000, the note starts at 0.
            json n = {{"start", std::max<std::int64_t>(0, note.onSample - punchIn)},
                      {"length", note.lengthSamples},
                      {"pitch", note.pitch},
                      {"velocity", note.velocity}};
            if (note.held)
                n["held"] = true;
            notes.push_back(std::move(n));
        }
        // Every armed instrument track gets the same note list and range; the length is clamped so
        // it is never negative.
        for (const TrackRecord& track : ctx.session.tracks) {
            if (!track.armed || track.instrument.empty())
                continue;
            midi.push_back({{"trackId", track.id},
                            {"startSample", punchIn},
                            {"lengthSamples", std::max<std::int64_t>(0, end - punchIn)},
                            {"notes", notes}});
        }
    }
    state["midi"] = std::move(midi);
    // The whole state replaces anything already in the reply.
    ctx.reply = std::move(state);
    return true;
}

} // namespace quenlar::engine
