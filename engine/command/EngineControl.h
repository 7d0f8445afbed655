#pragma once
// What the commands that are no undoable edit (transport, history, files) may
// ask of the session's owner: its transport, publication and the like. The
// owner hands it to rows of the plain and unlocked frames only; every call
// happens with the core mutex held unless it says otherwise.

#include <nlohmann/json.hpp>

namespace quenlar::engine {

using json = nlohmann::json;

struct TransportControls;

class EngineControl {
public:
    virtual ~EngineControl() = default;
    // The transport and mixer settings the block path and the graph builds read.
    virtual TransportControls& transport() = 0;
    // A take is being recorded (audio or MIDI). Any thread, no lock needed.
    virtual bool recordingActive() = 0;
    // After the transport stopped: finalises a recording in progress into clips
    // and answers the transport state with recordedTakes and recordedMidi; null
    // when nothing was recording.
    virtual json finishRecording() = 0;
    // Builds a live graph from the session and hands it to the block path.
    virtual void publish() = 0;
    // Rebuilds the metronome's beat grid from the tempo map and signature.
    virtual void updateClickTiming() = 0;
};

} // namespace quenlar::engine
