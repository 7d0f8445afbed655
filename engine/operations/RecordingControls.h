#pragma once
// What the recording commands change besides the session: the recorder of the
// audio takes, the MIDI capture the input thread fills, the options of the take
// in progress and the count-in the audio thread counts down. References into
// the owner, which keeps them for its whole life.

#include "engine/model/CapturedMidiEvent.h"
#include "engine/recorder/Recorder.h"
#include "engine/render/TempoTable.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace quenlar::engine {

struct RecordingControls {
    Recorder& recorder; // idle until transport.record starts it
    // Events of a MIDI take as the MIDI input thread receives them, under captureMutex.
    std::mutex& captureMutex;
    std::vector<CapturedMidiEvent>& capturedMidi;
    std::atomic<bool>& midiRecording; // read by the input thread and graph builds
    std::int64_t& midiPunchIn;        // core mutex, as the rest below
    std::int64_t& midiPunchOut;
    std::string& midiMode; // "new" or "overdub"
    std::int64_t& inputQuantizeSamples;
    // transport.record with newTakeLane recorded the undo entry and made the lanes.
    bool& takeLanesPrepared;
    // The metronome's beat grid (after EngineControl::updateClickTiming) and the
    // count-in the audio thread reads at its start.
    const TempoTable& tempoSegments;
    std::atomic<std::int64_t>& countInTotal;
    std::atomic<double>& countInSamplesPerBeat;
};

} // namespace quenlar::engine
