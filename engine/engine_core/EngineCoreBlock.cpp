// Real-time code (audio thread, or the test pump's thread): the block entry and
// the block path's MIDI output. No lock; no allocation except where JUCE's MIDI
// output grows its buffer while sending.
#include "engine/engine_core/EngineCore.h"

namespace quenlar::engine {

namespace {

// The block path's ways out: the recorder's capture and the MIDI output device
// (JUCE, immediate sending on channel 1).
class EngineBlockIo final : public BlockIo {
public:
    EngineBlockIo(Recorder& recorder, std::atomic<juce::MidiOutput*>& device) : recorder(recorder), device(device) {}

    void captureInput(const float* const* inputs, int numInputs, std::int64_t blockStart,
                      std::int64_t numFrames) noexcept override {
        // The block path hands sub-blocks of at most 8192 frames.
        recorder.captureBlock(inputs, numInputs, blockStart, static_cast<int>(numFrames));
    }

    bool midiOutOpen() noexcept override { return device.load(std::memory_order_acquire) != nullptr; }
    void midiNoteOn(std::uint8_t note, std::uint8_t velocity) noexcept override {
        send(juce::MidiMessage::noteOn(1, note & 0x7F, velocity));
    }
    void midiNoteOff(std::uint8_t note) noexcept override { send(juce::MidiMessage::noteOff(1, note & 0x7F)); }
    void midiController(std::uint8_t number, std::uint8_t value) noexcept override {
        send(juce::MidiMessage::controllerEvent(1, number & 0x7F, value & 0x7F));
    }
    void midiAllNotesOff() noexcept override { send(juce::MidiMessage::allNotesOff(1)); }

private:
    void send(const juce::MidiMessage& message) noexcept {
        if (juce::MidiOutput* out = device.load(std::memory_order_acquire))
            out->sendMessageNow(message);
    }

    Recorder& recorder;
    std::atomic<juce::MidiOutput*>& device;
};

} // namespace

void EngineCore::makeBlockProcessor() {
    blockIo = std::make_unique<EngineBlockIo>(recorder, midiOutputDevice);
    blockProcessor = std::make_unique<BlockProcessor>(BlockShared{
        graphHolder, mixWorkerPool.get(), transportRun, transportPosition, loopStart, loopEnd, loopEnabled,
        countInTotal, countInSamplesPerBeat, metronomeEnabled, metronomeGain, metronomeSound, clickPreviewPosition,
        tempoSegments, mixerActiveWhileStopped, midiInputRing, *blockIo});
}

void EngineCore::processBlock(const float* const* ins, int numIns, float* const* outs, int numOuts, int numSamples,
                              const HardwareLayout* layout) {
    blockProcessor->process(ins, numIns, outs, numOuts, numSamples, layout);
}

} // namespace quenlar::engine
