// Real-time code (audio thread, or the test pump's thread): the block path's
// ways out to the recorder and the MIDI output. No lock; no allocation except
// where JUCE's MIDI output grows its buffer while sending. The constructor
// alone runs on the main thread.
#include "engine/engine_core/BlockPath.h"

#include "engine/recorder/Recording.h"

namespace quenlar::engine {

namespace {

// The block path's ways out: the recorder's capture and the open MIDI output,
// taken once per block, sent to at once on channel 1.
class EngineBlockIo final : public BlockIo {
public:
    explicit EngineBlockIo(Recording& recording)
        : recorder(recording.recorder), devices(recording.midi.devices()) {}

    void captureInput(const float* const* inputs, int numInputs, std::int64_t blockStart,
                      std::int64_t numFrames) noexcept override {
        // The block path hands sub-blocks of at most 8192 frames.
        recorder.captureBlock(inputs, numInputs, blockStart, static_cast<int>(numFrames));
    }

    bool beginMidiOut() noexcept override {
        port = devices.liveOutput();
        return port != nullptr;
    }
    void midiNoteOn(std::uint8_t note, std::uint8_t velocity, std::int64_t offset) noexcept override {
        send(juce::MidiMessage::noteOn(1, note & 0x7F, velocity), offset);
    }
    void midiNoteOff(std::uint8_t note, std::int64_t offset) noexcept override {
        send(juce::MidiMessage::noteOff(1, note & 0x7F), offset);
    }
    void midiController(std::uint8_t number, std::uint8_t value, std::int64_t offset) noexcept override {
        send(juce::MidiMessage::controllerEvent(1, number & 0x7F, value & 0x7F), offset);
    }
    void midiAllNotesOff(std::int64_t offset) noexcept override { send(juce::MidiMessage::allNotesOff(1), offset); }
    void endMidiOut(int numSamples) noexcept override {
        if (port != nullptr)
            port->blockEnd(numSamples);
        port = nullptr;
    }

private:
    void send(const juce::MidiMessage& message, std::int64_t offset) noexcept {
        if (port != nullptr)
            port->send(message, static_cast<int>(offset));
    }

    Recorder& recorder;
    const MidiDevices& devices;
    MidiOutputPort* port = nullptr; // the block's output, between beginMidiOut and endMidiOut
};

} // namespace

BlockPath::BlockPath(Transport& transport, Recording& recording)
    : workers(std::make_unique<MixWorkerPool>(MixWorkerPool::defaultWorkerCount())),
      io(std::make_unique<EngineBlockIo>(recording)),
      processor(transport, graph_, workers.get(), recording.midi.inputRing(), *io) {}

BlockPath::~BlockPath() = default;

} // namespace quenlar::engine
