// EngineCore's MIDI devices: the "midiin." and "midiout." methods (the device
// ones through MidiDevices), the input callback and the one way in for device
// and injected events (midiInEvent), which feeds the audio thread's ring and,
// while a MIDI take records, the capture list.
#include "bridge/ErrorCodes.h"
#include "bridge/JsonNumbers.h"
#include "bridge/Params.h"
#include "engine/engine_core/EngineCore.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace quenlar::engine {

namespace {

using bridge::findMember;

// Clamps before narrowing, so the cast never wraps: 300 becomes 127, and with lo 1 a value of 0
// becomes 1.
std::uint8_t midiByte(int v, int lo) {
    return static_cast<std::uint8_t>(std::clamp(v, lo, 127));
}

} // namespace

// This is the single way in for device and injected events. The ring always gets the event, with
// clamped bytes. The capture list gets the raw number and value only while a MIDI take records.
void EngineCore::midiInEvent(bool on, int number, int value, bool isCc) {
    MidiInputRing::Entry entry;
    entry.on = on ? 1 : 0;
    entry.number = midiByte(number, 0);
    // Note values have a floor of 1, so a note-off's 0 enters the ring as 1. The on flag, not the
    // value, tells on from off.
    entry.value = midiByte(value, isCc ? 0 : 1);
    entry.controller = isCc ? 1 : 0;
    midiInputRing.push(entry);

    // Events during the count-in play but are not captured. The capture list has its own mutex,
    // which keeps this path off coreMutex.
    if (midiRecording.load(std::memory_order_acquire) && transportRun.countInRemaining() <= 0) {
        std::lock_guard lock(midiCaptureMutex);
        capturedMidi.push_back(
            CapturedMidiEvent{transportPosition.load(std::memory_order_acquire), on, number, value, isCc});
    }
}

// Only note-on, note-off and controller messages pass; every other kind is dropped. A controller
// goes in with on set and isCc true, and a note-off goes in with value 0.
void EngineCore::handleIncomingMidiMessage(juce::MidiInput* /*source*/, const juce::MidiMessage& message) {
    if (message.isNoteOn())
        midiInEvent(true, message.getNoteNumber(), message.getVelocity(), false);
    else if (message.isNoteOff())
        midiInEvent(false, message.getNoteNumber(), 0, false);
    else if (message.isController())
        midiInEvent(true, message.getControllerNumber(), message.getControllerValue(), true);
}

// An unknown method gets a null reply and the version error, with the method name in the message.
json EngineCore::midiInCommand(const std::string& name, const json& params, std::string& code, std::string& message) {
    constexpr auto input = MidiDevices::Direction::input;
    if (name == "getDevices")
        return midiDevices.devices(input);
    if (name == "open")
        return midiDevices.open(input, params, code, message);
    if (name == "close")
        return midiDevices.close(input);
    if (name == "note")
        return midiInNote(params, code, message);
    if (name == "testInject")
        return midiInTestInject(params, code, message);
    code = errors::kVersion;
    message = errors::msg::kUnknownMidiInMethodPrefix + name + ".";
    return nullptr;
}

json EngineCore::midiOutCommand(const std::string& name, const json& params, std::string& code,
                                std::string& message) {
    constexpr auto output = MidiDevices::Direction::output;
    if (name == "getDevices")
        return midiDevices.devices(output);
    if (name == "open")
        return midiDevices.open(output, params, code, message);
    if (name == "close")
        return midiDevices.close(output);
    code = errors::kVersion;
    message = errors::msg::kUnknownMidiOutMethodPrefix + name + ".";
    return nullptr;
}

json EngineCore::midiInNote(const json& params, std::string& code, std::string& message) {
    const json* pitch = findMember(params, "pitch");
    // Pitch must be an integer. A missing or non-integer value becomes -1 and is refused. A huge
    // value saturates, fails the range check and is refused too.
    const int p = pitch != nullptr && pitch->is_number_integer() ? bridge::saturatingInt(*pitch) : -1;
    if (p < 0 || p > 127) {
        code = errors::kBadParams;
        message = errors::msg::kNoteRequiresPitch;
        return nullptr;
    }
    const json* noteOn = findMember(params, "noteOn");
    const bool on = noteOn != nullptr && noteOn->is_boolean() ? noteOn->get<bool>() : true;
    const json* velocity = findMember(params, "velocity");
    // Velocity defaults to 100. A note-on is clamped to 1..127, so 0 becomes 1, and a note-off is
    // clamped to 0..127.
    const int v = velocity != nullptr && velocity->is_number_integer()
                      ? std::clamp(bridge::saturatingInt(*velocity), on ? 1 : 0, 127)
                      : 100;
    midiInEvent(on, p, v, false);
    return {{"ok", true}};
}

json EngineCore::midiInTestInject(const json& params, std::string& code, std::string& message) {
    // Injection is allowed only when QUENLAR_TEST_MODE is exactly "1".
    const char* mode = std::getenv("QUENLAR_TEST_MODE");
    if (mode == nullptr || std::strcmp(mode, "1") != 0) {
        code = errors::kBadParams;
        message = errors::msg::kTestInjectNeedsTestMode;
        return nullptr;
    }
    const json* events = findMember(params, "events");
    if (events == nullptr || !events->is_array()) {
        code = errors::kBadParams;
        message = errors::msg::kTestInjectRequiresEvents;
        return nullptr;
    }
    // Every present key must be readable before anything is injected.
    for (const json& e : *events) {
        if (!e.is_object())
            continue;
        // A key may be absent, but a present one of the wrong type refuses the whole request. For
        // example, {"pitch":"C4"} means nothing is injected.
        const json* numbers[] = {findMember(e, "pitch"), findMember(e, "velocity")};
        const json* flags[] = {findMember(e, "noteOn"), findMember(e, "cc")};
        const bool readable = std::all_of(std::begin(numbers), std::end(numbers),
                                          [](const json* v) { return v == nullptr || v->is_number(); }) &&
                              std::all_of(std::begin(flags), std::end(flags),
                                          [](const json* v) { return v == nullptr || v->is_boolean(); });
        if (!readable) {
            code = errors::kBadParams;
            message = errors::msg::kTestInjectEventTypes;
            return nullptr;
        }
    }
    int injected = 0;
    for (const json& e : *events) {
        if (!e.is_object())
            continue;
        // Missing keys default to pitch 60, velocity 100, note-on and not a controller. Range is
        // left to midiInEvent, so a pitch of 200 enters the ring as 127.
        midiInEvent(e.value("noteOn", true), bridge::saturatingInt(e.value("pitch", json(60))),
                    bridge::saturatingInt(e.value("velocity", json(100))), e.value("cc", false));
        ++injected;
    }
    // Entries that are not objects are skipped and not counted.
    return {{"injected", injected}};
}

} // namespace quenlar::engine
