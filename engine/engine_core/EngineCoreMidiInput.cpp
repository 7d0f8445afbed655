// EngineCore's MIDI input: the open input's callback and the one way in for
// device, played and injected events (midiInEvent), which feeds the audio
// thread's ring and, while a MIDI take records, the capture list. The
// "midiin." and "midiout." methods are engine/midi/MidiDeviceCommands.cpp.
#include "engine/engine_core/EngineCore.h"

#include <algorithm>

namespace quenlar::engine {

namespace {

std::uint8_t midiByte(int v, int lo) {
    return static_cast<std::uint8_t>(std::clamp(v, lo, 127));
}

} // namespace

void EngineCore::midiInEvent(bool on, int number, int value, bool isCc) {
    MidiInputRing::Entry entry;
    entry.on = on ? 1 : 0;
    entry.number = midiByte(number, 0);
    entry.value = midiByte(value, isCc ? 0 : 1);
    entry.controller = isCc ? 1 : 0;
    midiInputRing.push(entry);

    if (midiRecording.load(std::memory_order_acquire) && transportRun.countInRemaining() <= 0) {
        std::lock_guard lock(midiCaptureMutex);
        capturedMidi.push_back(
            CapturedMidiEvent{transportPosition.load(std::memory_order_acquire), on, number, value, isCc});
    }
}

void EngineCore::handleIncomingMidiMessage(juce::MidiInput* /*source*/, const juce::MidiMessage& message) {
    if (message.isNoteOn())
        midiInEvent(true, message.getNoteNumber(), message.getVelocity(), false);
    else if (message.isNoteOff())
        midiInEvent(false, message.getNoteNumber(), 0, false);
    else if (message.isController())
        midiInEvent(true, message.getControllerNumber(), message.getControllerValue(), true);
}

} // namespace quenlar::engine
