#pragma once
// Refusal texts of the plugin sandbox's shared-memory exchange block, passed
// up through the plugin load that asked for it and sent as they stand.

namespace quenlar::engine::sandbox_msg {

inline constexpr const char* kShmOpenFailed = "Sandbox shm_open failed.";
inline constexpr const char* kShmSizingFailed = "Sandbox shm sizing failed.";
inline constexpr const char* kShmMapFailed = "Sandbox shm mmap failed.";

} // namespace quenlar::engine::sandbox_msg
