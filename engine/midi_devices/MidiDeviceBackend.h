#pragma once
// The seam between the engine and the machine's MIDI devices: listing them,
// opening an input (whose messages arrive on the backend's own thread) and
// opening an output that the audio thread sends to. JUCE's devices are the real
// backend; a test backend stands in for them in test mode.

#include <juce_audio_devices/juce_audio_devices.h>

#include <memory>
#include <string>
#include <vector>

namespace quenlar::engine {

// One device as the backend reports it.
struct MidiDeviceEntry {
    std::string identifier;
    std::string name;
};

// An open, started MIDI input; destroying it stops it, after which its callback
// is not called again.
class MidiInputPort {
public:
    virtual ~MidiInputPort() = default;
};

// An open MIDI output. send and blockEnd run on the audio thread (or the test
// pump's): they must not block.
class MidiOutputPort {
public:
    virtual ~MidiOutputPort() = default;
    // Sends one message at once; `sampleOffset` is where it falls in the device
    // block being processed.
    virtual void send(const juce::MidiMessage& message, int sampleOffset) noexcept = 0;
    // The device block in which the port was used has ended.
    virtual void blockEnd(int numSamples) noexcept { (void)numSamples; }
};

class MidiDeviceBackend {
public:
    virtual ~MidiDeviceBackend() = default;
    // The devices of each direction, in the order the system reports them. Main thread.
    virtual std::vector<MidiDeviceEntry> inputs() = 0;
    virtual std::vector<MidiDeviceEntry> outputs() = 0;
    // Opens and starts the input; null when it cannot be opened. Main thread.
    virtual std::unique_ptr<MidiInputPort> openInput(const MidiDeviceEntry& device,
                                                     juce::MidiInputCallback& callback) = 0;
    // Opens the output; null when it cannot be opened. Main thread.
    virtual std::unique_ptr<MidiOutputPort> openOutput(const MidiDeviceEntry& device) = 0;
};

// JUCE's MIDI devices (the ALSA sequencer on Linux); ALSA's own error text is
// turned into log lines before every call that may open the sequencer.
std::unique_ptr<MidiDeviceBackend> makeJuceMidiBackend();

// The test backend: one input ("test-in", "Quenlar Test In"), two outputs
// ("test-out", "Quenlar Test Out"; "test-out-2", "Quenlar Test Out 2") and one
// device of each direction that never opens ("test-in-broken" and
// "test-out-broken", named "Quenlar Broken In" / "Quenlar Broken Out"). An open
// output keeps what it is sent with its device-sample time (samples of the
// blocks it saw before, plus the offset) and, when it is closed, appends one
// JSON line per message to `logPath`: {"device", "time", "bytes"}.
std::unique_ptr<MidiDeviceBackend> makeTestMidiBackend(const std::string& logPath);

// The backend the engine runs on: the test backend when QUENLAR_TEST_MODE is
// "1" and QUENLAR_TEST_MIDI_LOG names its log file; JUCE's otherwise. Read once,
// when the engine is made.
std::unique_ptr<MidiDeviceBackend> makeMidiBackend();

} // namespace quenlar::engine
