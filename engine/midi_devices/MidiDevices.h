#pragma once
// The engine's open MIDI devices: at most one input and one output, opened and
// closed by the "midiin." and "midiout." device methods on the main thread
// (without the core mutex). The audio thread reaches the output through
// liveOutput(); a replaced or closed output is destroyed only after the audio
// thread has had 20 ms to finish a block that still holds it.

#include "engine/midi_devices/MidiDeviceBackend.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace quenlar::engine {

class MidiDevices {
public:
    enum class Direction { input, output };

    // `callback` receives the open input's messages on the backend's input thread.
    MidiDevices(std::unique_ptr<MidiDeviceBackend> backend, juce::MidiInputCallback& callback);
    ~MidiDevices(); // closes both devices

    MidiDevices(const MidiDevices&) = delete;
    MidiDevices& operator=(const MidiDevices&) = delete;

    // The device methods, main thread. On failure they set code and message and return null.
    // {devices: [{identifier, name}...], open, openName}
    nlohmann::json devices(Direction direction);
    // Opens the first device, or the one whose identifier `params.identifier`
    // (when a string) names: {open: true, name}.
    nlohmann::json open(Direction direction, const nlohmann::json& params, std::string& code, std::string& message);
    // {open: false}, also when nothing was open.
    nlohmann::json close(Direction direction);

    // The audio thread, once per block (acquire): the open output, or null.
    MidiOutputPort* liveOutput() const noexcept { return live.load(std::memory_order_acquire); }

    // Replaces the backend (tests); closes both devices first. Main thread.
    void useBackend(std::unique_ptr<MidiDeviceBackend> replacement);

private:
    void closeInput();
    void closeOutput();
    // Takes the live output away from the audio thread; the returned port may
    // be destroyed once retireAfterGrace says so.
    std::unique_ptr<MidiOutputPort> withdrawOutput();
    static void retireAfterGrace(std::unique_ptr<MidiOutputPort> old, std::chrono::steady_clock::time_point withdrawn);

    std::unique_ptr<MidiDeviceBackend> backend;
    juce::MidiInputCallback& callback;
    std::unique_ptr<MidiInputPort> input;
    std::string inputName; // empty when no input is open
    std::unique_ptr<MidiOutputPort> output;
    std::string outputName; // empty when no output is open
    // Written by the main thread (release), read by the audio thread once per block (acquire).
    std::atomic<MidiOutputPort*> live{nullptr};
};

} // namespace quenlar::engine
