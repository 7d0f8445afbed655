/*
 * Implements the main-thread device methods over the backend: listing, opening the chosen or first
 * device, and closing, with failures reported through code and message. An input is closed before
 * another is opened. An output is withdrawn from the audio thread by clearing live, then destroyed
 * after a 20 ms grace counted from the withdrawal, with the calling thread sleeping. A new output
 * reaches the audio thread only through the last release store of live.
 */
#include "engine/midi_io/MidiDevices.h"

#include "bridge/ErrorCodes.h"
#include "bridge/Params.h"
#include "engine/midi_io/MidiIoMessages.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace quenlar::engine {
namespace {

using json = nlohmann::json;
namespace msg = midi_io_msg;

// How long a withdrawn output lives on, so a block that loaded it can finish.
constexpr std::chrono::milliseconds kOutputGrace{20};

// unknown and cannotOpen are prefixes, followed by the wanted identifier or the device name.
struct Wording {
    const char* none;
    const char* unknown;
    const char* cannotOpen;
};

Wording wording(MidiDevices::Direction direction) {
    if (direction == MidiDevices::Direction::input)
        return {msg::kNoMidiInputs, msg::kUnknownMidiInputPrefix, msg::kCannotOpenMidiInputPrefix};
    return {msg::kNoMidiOutputs, msg::kUnknownMidiOutputPrefix, msg::kCannotOpenMidiOutputPrefix};
}

} // namespace

MidiDevices::MidiDevices(std::unique_ptr<MidiDeviceBackend> backend, juce::MidiInputCallback& callback)
    : backend(std::move(backend)), callback(callback) {}

// Input first, so its callback stops before the output's grace sleep.
MidiDevices::~MidiDevices() {
    closeInput();
    closeOutput();
}

// Closing before the swap destroys the ports while the backend that opened them still exists.
void MidiDevices::useBackend(std::unique_ptr<MidiDeviceBackend> replacement) {
    closeInput();
    closeOutput();
    backend = std::move(replacement);
}

json MidiDevices::devices(Direction direction) {
    // The list is asked for afresh on each call; the open state comes from this object's own
    // members.
    const std::vector<MidiDeviceEntry> list = direction == Direction::input ? backend->inputs() : backend->outputs();
    json entries = json::array();
    for (const MidiDeviceEntry& d : list)
        entries.push_back({{"identifier", d.identifier}, {"name", d.name}});
    const bool isInput = direction == Direction::input;
    return {{"devices", std::move(entries)},
            {"open", isInput ? input != nullptr : output != nullptr},
            {"openName", isInput ? inputName : outputName}};
}

json MidiDevices::open(Direction direction, const json& params, std::string& code, std::string& message) {
    const Wording words = wording(direction);
    const std::vector<MidiDeviceEntry> list = direction == Direction::input ? backend->inputs() : backend->outputs();
    if (list.empty()) {
        code = errors::kDeviceUnusable;
        message = words.none;
        return nullptr;
    }
    // With no string identifier, the first listed device is chosen; a non-string identifier is
    // ignored.
    MidiDeviceEntry chosen = list.front();
    if (const json* id = bridge::findMember(params, "identifier"); id != nullptr && id->is_string()) {
        const std::string wanted = id->get<std::string>();
        const auto match = std::find_if(list.begin(), list.end(),
                                        [&](const MidiDeviceEntry& d) { return d.identifier == wanted; });
        if (match == list.end()) {
            code = errors::kDeviceUnusable;
            // Nothing has been closed yet, so the current devices stay open.
            message = words.unknown + wanted;
            return nullptr;
        }
        chosen = *match;
    }

    if (direction == Direction::input) {
        // The current input goes first, also when the new one then fails to open.
        closeInput();
        input = backend->openInput(chosen, callback);
        if (input == nullptr) {
            code = errors::kDeviceInvalid;
            message = words.cannotOpen + chosen.name;
            return nullptr;
        }
        inputName = chosen.name;
    } else {
        // Taken before the new port opens, so the time spent opening counts toward the grace.
        const auto withdrawn = std::chrono::steady_clock::now();
        std::unique_ptr<MidiOutputPort> old = withdrawOutput();
        output = backend->openOutput(chosen);
        // The old output is retired even when the new open fails, so that failure leaves no output
        // open.
        retireAfterGrace(std::move(old), withdrawn);
        if (output == nullptr) {
            code = errors::kDeviceInvalid;
            message = words.cannotOpen + chosen.name;
            return nullptr;
        }
        outputName = chosen.name;
        // Published only after output and outputName are set; the release pairs with liveOutput's
        // acquire.
        live.store(output.get(), std::memory_order_release);
    }
    return {{"open", true}, {"name", chosen.name}};
}

json MidiDevices::close(Direction direction) {
    if (direction == Direction::input)
        closeInput();
    else
        closeOutput();
    return {{"open", false}};
}

void MidiDevices::closeInput() {
    input.reset();
    inputName.clear();
}

void MidiDevices::closeOutput() {
    const auto withdrawn = std::chrono::steady_clock::now();
    std::unique_ptr<MidiOutputPort> old = withdrawOutput();
    retireAfterGrace(std::move(old), withdrawn);
}

std::unique_ptr<MidiOutputPort> MidiDevices::withdrawOutput() {
    live.store(nullptr, std::memory_order_release);
    outputName.clear();
    // Leaves output null.
    return std::move(output);
}

void MidiDevices::retireAfterGrace(std::unique_ptr<MidiOutputPort> old,
                                   std::chrono::steady_clock::time_point withdrawn) {
    // With no output open, close returns at once.
    if (old == nullptr)
        return;
    // Blocks the main thread for whatever is left of the 20 ms, or not at all if it has passed.
    std::this_thread::sleep_until(withdrawn + kOutputGrace);
    old.reset();
}

} // namespace quenlar::engine
