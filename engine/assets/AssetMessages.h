#pragma once
// Refusal texts of audio file loading and probing, sent as they stand.

namespace quenlar::engine::asset_msg {

// Each prefix is followed by the file's path.
inline constexpr const char* kAudioFileNotFoundPrefix = "Audio file not found: ";
inline constexpr const char* kUnreadableAudioPrefix = "Unsupported or unreadable audio format: ";
inline constexpr const char* kProbeRequires = "probeAudioFiles requires filePaths: string[].";

} // namespace quenlar::engine::asset_msg
