/*
 * Turns incoming MIDI, whether from the open input's callback or from direct calls, into ring
 * entries for the audio thread and, during a take, into captured events stamped with the playhead.
 * The ring always gets the event. The captured list gets it only while capturing is set and the
 * count-in has run out. startTake, finishTake and eventsSoFar share that list under captureMutex.
 */
#include "engine/midi_io/MidiCapture.h"

#include "engine/render/Transport.h"

#include <algorithm>

namespace quenlar::engine {

namespace {

// Clamps into lo..127, so -5 becomes lo and 200 becomes 127.
std::uint8_t midiByte(int v, int lo) {
    return static_cast<std::uint8_t>(std::clamp(v, lo, 127));
}

} // namespace

MidiCapture::MidiCapture(const Transport& transport, std::unique_ptr<MidiDeviceBackend> backend)
    : transport(transport), midiDevices(std::move(backend), *this) {}

void MidiCapture::midiInEvent(bool on, int number, int value, bool isCc) {
    MidiInputRing::Entry entry;
    entry.on = on ? 1 : 0;
    entry.number = midiByte(number, 0);
    // Note values have a floor of 1, so a note-off's 0 is stored as 1 and only the on flag tells
    // it apart.
    entry.value = midiByte(value, isCc ? 0 : 1);
    entry.controller = isCc ? 1 : 0;
    ring.push(entry);

    // The take keeps the unclamped values and the transport position read when the event arrives.
    if (capturing.load(std::memory_order_acquire) && transport.run.countInRemaining() <= 0) {
        std::lock_guard lock(captureMutex);
        captured.push_back(
            CapturedMidiEvent{transport.position.load(std::memory_order_acquire), on, number, value, isCc});
    }
}

void MidiCapture::handleIncomingMidiMessage(juce::MidiInput* /*source*/, const juce::MidiMessage& message) {
    if (message.isNoteOn())
        midiInEvent(true, message.getNoteNumber(), message.getVelocity(), false);
    else if (message.isNoteOff())
        midiInEvent(false, message.getNoteNumber(), 0, false);
    else if (message.isController())
        midiInEvent(true, message.getControllerNumber(), message.getControllerValue(), true);
}

void MidiCapture::startTake(std::int64_t punchIn, std::int64_t punchOut) {
    std::lock_guard lock(captureMutex);
    captured.clear();
    take.punchIn = punchIn;
    take.punchOut = punchOut;
    capturing.store(true, std::memory_order_release);
}

std::vector<CapturedMidiEvent> MidiCapture::finishTake() {
    // Cleared before the lock is taken, so later arrivals skip the take; one already past the
    // check may still append before the swap.
    capturing.store(false, std::memory_order_release);
    std::vector<CapturedMidiEvent> events;
    std::lock_guard lock(captureMutex);
    events.swap(captured);
    return events;
}

std::vector<CapturedMidiEvent> MidiCapture::eventsSoFar() const {
    std::lock_guard lock(captureMutex);
    return captured;
}

} // namespace quenlar::engine
