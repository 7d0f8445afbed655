#pragma once
// Refusal texts of the plugin commands, sent as they stand.

namespace quenlar::engine::plugin_msg {

// The anchor member, then kNumberSuffix.
inline constexpr const char* kOpenEditorAnchorPrefix = "pluginsOpenEditor requires anchor.";
inline constexpr const char* kNumberSuffix = ": number.";
inline constexpr const char* kOpenEditorRequires = "pluginsOpenEditor requires insertId: string.";
inline constexpr const char* kCloseEditorRequires = "pluginsCloseEditor requires insertId: string.";
inline constexpr const char* kCrashSandboxNeedsTestMode = "plugins.testCrashSandbox requires QUENLAR_TEST_MODE=1.";
inline constexpr const char* kCrashSandboxRequires = "plugins.testCrashSandbox requires insertId: string.";
inline constexpr const char* kNoSandboxedInstance = "Insert has no sandboxed plugin instance.";

} // namespace quenlar::engine::plugin_msg
