#pragma once
// The recording service: the recorder of the audio takes, the MIDI capture
// (with the MIDI devices) and the state of the take in progress. Owned by the
// engine core for its whole life; the recording commands, the block path's
// input capture and graph builds take it by name.
//
// Threads: the recorder captures on the audio thread and is started and
// stopped by the command thread (core mutex held); the capture's contract is
// its own (MidiCapture.h); takeLanesPrepared is guarded by the core mutex;
// active() may be asked on any thread.

#include "engine/midi_io/MidiCapture.h"
#include "engine/recorder/Recorder.h"

#include <memory>

namespace quenlar::engine {

class Transport;

class Recording {
public:
    // The transport outlives the recording (see MidiCapture).
    explicit Recording(const Transport& transport) : midi(transport) {}

    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    // A take is being recorded (audio or MIDI). Any thread.
    bool active() const noexcept { return recorder.isActive() || midi.recording(); }

    Recorder recorder; // idle until "transport.record" starts it
    // After the recorder, so its devices close before the recorder goes.
    MidiCapture midi;
    // "transport.record" with newTakeLane recorded the undo entry and made the lanes. Core mutex.
    bool takeLanesPrepared = false;
};

} // namespace quenlar::engine
