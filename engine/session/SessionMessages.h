#pragma once
// Refusal texts of the session queries, sent as they stand.

namespace quenlar::engine::session_msg {

inline constexpr const char* kGetInsertMeterRequires = "getInsertMeter requires insertId: string.";
inline constexpr const char* kUnknownInsertNotActive = "Unknown insert (or not yet active).";
inline constexpr const char* kRecordingStateBuckets = "getRecordingState buckets must be a number.";

} // namespace quenlar::engine::session_msg
