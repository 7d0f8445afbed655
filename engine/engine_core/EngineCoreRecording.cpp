// EngineCore's recording commands: the live view of a recording in progress.
#include "bridge/ErrorCodes.h"
#include "engine/engine_core/EngineCore.h"
#include "engine/recorder/RecordedMidi.h"
#include "engine/recorder/RecordingPeaks.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quenlar::engine {

namespace {

// A JSON number as int64: the fraction dropped, values beyond the range held to it.
std::int64_t saturatingInt64(const json& value) {
    if (value.is_number_integer())
        return value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(
                                                                              std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : value.get<std::int64_t>();
    const double d = value.get<double>();
    if (std::isnan(d))
        return 0;
    if (d >= 9.2233720368547758e18)
        return std::numeric_limits<std::int64_t>::max();
    if (d <= -9.2233720368547758e18)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

} // namespace

json EngineCore::getRecordingState(const json& params, std::string& code, std::string& message) {
    std::int64_t requested = 256;
    if (params.is_object()) {
        const auto it = params.find("buckets");
        if (it != params.end()) {
            if (!it->is_number()) {
                code = errors::kBadParams;
                message = errors::msg::kRecordingStateBuckets;
                return json::object();
            }
            requested = saturatingInt64(*it);
        }
    }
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
            events = capturedMidi;
        }
        const RecordedMidi paired = pairRecordedMidi(events, position);
        json notes = json::array();
        for (const RecordedNote& note : paired.notes) {
            json n = {{"start", std::max<std::int64_t>(0, note.onSample - midiPunchIn)},
                      {"length", note.lengthSamples},
                      {"pitch", note.pitch},
                      {"velocity", note.velocity}};
            if (note.held)
                n["held"] = true;
            notes.push_back(std::move(n));
        }
        for (const TrackRecord& track : tracks) {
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
