#pragma once
// The MIDI capture service: the open MIDI devices, the open input's callback,
// the ring that carries played and injected events to the audio thread, and
// the events of a MIDI take as they arrive.
//
// Threads and locks:
//  - midiInEvent: the backend's MIDI input thread (through the input's
//    callback) and the command thread (played and injected events). Its ring
//    path takes no lock and allocates nothing; the take path takes the
//    capture's own mutex.
//  - inputRing(): drained by the audio thread only.
//  - devices(): opened and closed on the main thread without the core mutex;
//    the audio thread reaches the output through MidiDevices::liveOutput().
//  - startTake, finishTake, eventsSoFar and take: the command thread, core
//    mutex held. recording() any thread.

#include "engine/midi_io/MidiDevices.h"
#include "engine/model/CapturedMidiEvent.h"
#include "engine/model/MidiInputRing.h"
#include "engine/model/SaturatingArithmetic.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quenlar::engine {

class Transport;

class MidiCapture final : private juce::MidiInputCallback {
public:
    // What a MIDI take was started with; core mutex.
    struct Take {
        std::int64_t punchIn = 0;
        std::int64_t punchOut = kMaxSamplePosition; // no punch-out: the end of the playback range
        std::string mode = "new"; // "new" or "overdub"
        std::int64_t inputQuantizeSamples = 0;
    };

    // The transport stamps captured events with its playhead and holds them
    // back during a count-in; it outlives the capture.
    explicit MidiCapture(const Transport& transport,
                         std::unique_ptr<MidiDeviceBackend> backend = makeMidiBackend());
    ~MidiCapture() override = default; // the devices go first: no callback outlives the capture

    MidiCapture(const MidiCapture&) = delete;
    MidiCapture& operator=(const MidiCapture&) = delete;

    // One event into the ring (clamped to MIDI's ranges; dropped when the ring
    // is full) and, while a MIDI take records past its count-in, into the take
    // as received.
    void midiInEvent(bool on, int number, int value, bool isCc);

    MidiInputRing& inputRing() noexcept { return ring; }
    MidiDevices& devices() noexcept { return midiDevices; }
    const MidiDevices& devices() const noexcept { return midiDevices; }

    // Starts a MIDI take over [punchIn, punchOut) with nothing captured yet.
    void startTake(std::int64_t punchIn, std::int64_t punchOut);
    // Ends the take: capturing stops and the take's events, in arrival order, are handed back.
    std::vector<CapturedMidiEvent> finishTake();
    // The take's events so far, while it goes on.
    std::vector<CapturedMidiEvent> eventsSoFar() const;
    // A MIDI take records. Any thread.
    bool recording() const noexcept { return capturing.load(std::memory_order_acquire); }

    Take take; // core mutex

private:
    friend struct EngineCoreTestAccess; // unit tests place captured events directly

    // JUCE's MIDI input thread, for the open input: notes and controllers of
    // every channel go to midiInEvent; other messages are ignored.
    void handleIncomingMidiMessage(juce::MidiInput* source, const juce::MidiMessage& message) override;

    const Transport& transport;
    MidiInputRing ring; // MIDI input thread and command thread -> audio thread
    mutable std::mutex captureMutex;
    std::vector<CapturedMidiEvent> captured; // under captureMutex
    std::atomic<bool> capturing{false};      // read by the input thread and graph builds
    // Last, so it is destroyed first: closing the input stops its callback
    // before anything it reaches goes away.
    MidiDevices midiDevices;
};

} // namespace quenlar::engine
