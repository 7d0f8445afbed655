#pragma once
// Refusal texts of the clip-addressed MIDI and rhythm requests' shared steps
// (engine/operations/MidiClipAccess.h), sent as they stand.

namespace quenlar::engine::midi_clip_msg {

// A command's name, then this.
inline constexpr const char* kRequiresClipId = " requires clipId: string.";
inline constexpr const char* kUnknownClip = "Unknown clip.";
inline constexpr const char* kNotMidiClip = "Not a MIDI clip.";
// A command's name, this, the key and kNumberSuffix.
inline constexpr const char* kRequires = " requires ";
inline constexpr const char* kNumberSuffix = ": number.";
// A command's name, this, the per-clip note limit and kNotesInClipSuffix.
inline constexpr const char* kWouldLeaveMoreThan = " would leave more than ";
inline constexpr const char* kNotesInClipSuffix = " notes in the clip.";

} // namespace quenlar::engine::midi_clip_msg
