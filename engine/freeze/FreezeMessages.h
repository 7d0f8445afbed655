#pragma once
// Refusal texts of the freeze commands, sent as they stand.

namespace quenlar::engine::freeze_msg {

// A command's name, then this.
inline constexpr const char* kRequiresTrackId = " requires trackId: string.";
inline constexpr const char* kUnknownTrack = "Unknown track.";
inline constexpr const char* kNotFrozen = "Track is not frozen.";
inline constexpr const char* kAlreadyFrozen = "Track is already frozen.";
inline constexpr const char* kRequiresOutDir = "freezeTrack requires outDir: string.";
inline constexpr const char* kNothingToFreeze = "Nothing to freeze.";
inline constexpr const char* kMissingFromGraph = "Track missing from graph.";
// The folder's or the file's path follows.
inline constexpr const char* kCannotWritePrefix = "Cannot write: ";
inline constexpr const char* kCannotCreateWavWriter = "Cannot create WAV writer.";

} // namespace quenlar::engine::freeze_msg
