#include "engine/midi/MidiDeviceCommands.h"

#include "bridge/ErrorCodes.h"
#include "bridge/TestMode.h"
#include "bridge/JsonNumbers.h"
#include "engine/command/EngineControl.h"
#include "engine/midi/MidiMessages.h"
#include "engine/recorder/Recording.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace quenlar::engine {
namespace {

constexpr auto kInput = MidiDevices::Direction::input;
constexpr auto kOutput = MidiDevices::Direction::output;

// {devices: [{identifier, name}...], open, openName}
template <MidiDevices::Direction direction>
bool getDevices(CommandContext& ctx) {
    ctx.reply = ctx.engine().recording().midi.devices().devices(direction);
    return true;
}

// {open: true, name}; the refusal names what could not be opened.
template <MidiDevices::Direction direction>
bool open(CommandContext& ctx) {
    MidiDevices& devices = ctx.engine().recording().midi.devices();
    json reply = devices.open(direction, ctx.params.raw(), ctx.code, ctx.message);
    if (!ctx.code.empty())
        return false;
    ctx.reply = std::move(reply);
    return true;
}

// {open: false}, also when nothing was open.
template <MidiDevices::Direction direction>
bool close(CommandContext& ctx) {
    ctx.reply = ctx.engine().recording().midi.devices().close(direction);
    return true;
}

// One note on or off as if played on the input: pitch 0-127 is required; a
// velocity is held to 1-127 for a note-on and 0-127 for a note-off (100 when
// absent or no integer); noteOn that is no boolean means a note-on.
bool note(CommandContext& ctx) {
    const std::optional<int> pitch = ctx.params.saturatedInt("pitch");
    if (!pitch || *pitch < 0 || *pitch > 127)
        return ctx.fail(errors::kBadParams, midi_msg::kNoteRequiresPitch);
    const json* noteOn = ctx.params.boolean("noteOn");
    const bool on = noteOn == nullptr || noteOn->get<bool>();
    const std::optional<int> velocity = ctx.params.saturatedInt("velocity");
    const int v = velocity ? std::clamp(*velocity, on ? 1 : 0, 127) : 100;
    ctx.engine().recording().midi.midiInEvent(on, *pitch, v, false);
    ctx.reply = {{"ok", true}};
    return true;
}

// Events injected as if received, in test mode only. Every present member of
// every object event must have its type before anything is injected; elements
// that are no object are skipped.
bool testInject(CommandContext& ctx) {
    if (!bridge::testModeEnabled())
        return ctx.fail(bridge::kTestModeOffCode, bridge::testModeOffMessage("midiin.testInject"));
    const json* events = ctx.params.array("events");
    if (events == nullptr)
        return ctx.fail(errors::kBadParams, midi_msg::kTestInjectRequiresEvents);
    for (const json& e : *events) {
        if (!e.is_object())
            continue;
        const bridge::Params event(e);
        const bool readable = (!event.has("pitch") || event.number("pitch")) &&
                              (!event.has("velocity") || event.number("velocity")) &&
                              (!event.has("noteOn") || event.boolean("noteOn")) &&
                              (!event.has("cc") || event.boolean("cc"));
        if (!readable)
            return ctx.fail(errors::kBadParams, midi_msg::kTestInjectEventTypes);
    }
    int injected = 0;
    for (const json& e : *events) {
        if (!e.is_object())
            continue;
        ctx.engine().recording().midi.midiInEvent(e.value("noteOn", true),
                                                  bridge::saturatingInt(e.value("pitch", json(60))),
                                                  bridge::saturatingInt(e.value("velocity", json(100))),
                                                  e.value("cc", false));
        ++injected;
    }
    ctx.reply = {{"injected", injected}};
    return true;
}

constexpr CommandRow kInputRows[] = {
    ownerCommand("getDevices", getDevices<kInput>, Frame::unlocked),
    ownerCommand("open", open<kInput>, Frame::unlocked),
    ownerCommand("close", close<kInput>, Frame::unlocked),
    ownerCommand("note", note, Frame::unlocked),
    ownerCommand("testInject", testInject, Frame::unlocked),
};

constexpr CommandRow kOutputRows[] = {
    ownerCommand("getDevices", getDevices<kOutput>, Frame::unlocked),
    ownerCommand("open", open<kOutput>, Frame::unlocked),
    ownerCommand("close", close<kOutput>, Frame::unlocked),
};

} // namespace

CommandTable midiInCommands() { return kInputRows; }
CommandTable midiOutCommands() { return kOutputRows; }

} // namespace quenlar::engine
