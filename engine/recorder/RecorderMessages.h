#pragma once
// Refusal texts of the recorder, passed up to the command that started the
// recording and sent as they stand.

namespace quenlar::engine::recorder_msg {

inline constexpr const char* kAlreadyActive = "Recorder already active.";
// The take file's path follows.
inline constexpr const char* kCannotOpenTakePrefix = "Cannot open take file for writing: ";
inline constexpr const char* kCannotCreateTakeWriter = "Cannot create WAV writer for take.";

} // namespace quenlar::engine::recorder_msg
