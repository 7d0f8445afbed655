#pragma once
// Refusal texts of the machine's MIDI input and output devices, sent as they stand.

namespace quenlar::engine::midi_io_msg {

// Input devices; each prefix is followed by the device's identifier.
inline constexpr const char* kNoMidiInputs = "No MIDI input devices available.";
inline constexpr const char* kUnknownMidiInputPrefix = "Unknown MIDI input: ";
inline constexpr const char* kCannotOpenMidiInputPrefix = "Cannot open MIDI input: ";
// Output devices.
inline constexpr const char* kNoMidiOutputs = "No MIDI output devices available.";
inline constexpr const char* kUnknownMidiOutputPrefix = "Unknown MIDI output: ";
inline constexpr const char* kCannotOpenMidiOutputPrefix = "Cannot open MIDI output: ";

} // namespace quenlar::engine::midi_io_msg
