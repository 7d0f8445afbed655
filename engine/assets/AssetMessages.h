#pragma once
// Refusal texts of audio file loading and probing, sent as they stand.

namespace quenlar::engine::asset_msg {

// Each prefix is followed by the file's path.
inline constexpr const char* kAudioFileNotFoundPrefix = "Audio file not found: ";
// The file a clip's audio came from was changed or replaced since.
inline constexpr const char* kAudioFileChangedPrefix = "Audio file changed since the clip's audio was read: ";
inline constexpr const char* kUnreadableAudioPrefix = "Unsupported or unreadable audio format: ";
// A chained Ogg Vorbis file whose links differ in shape ("QNL-FILE-0002").
inline constexpr const char* kLinksDifferPrefix =
    "Unsupported chained Ogg Vorbis file (its links differ in sample rate or channel count): ";
// Decoded samples that pass the process's hard file-size limit ("QNL-FILE-0002").
inline constexpr const char* kSizeLimitedPrefix =
    "Decoded audio passes the process's file-size limit (ulimit -f): ";
// A file written each time it was read ("QNL-FILE-0002").
inline constexpr const char* kChangedWhileReadPrefix = "Audio file kept changing while it was read: ";
inline constexpr const char* kProbeRequires = "probeAudioFiles requires filePaths: string[].";

} // namespace quenlar::engine::asset_msg
