#pragma once
// Refusal texts of the plugin commands, sent as they stand.

namespace quenlar::engine::plugin_msg {

// The anchor member, then kNumberSuffix.
inline constexpr const char* kOpenEditorAnchorPrefix = "pluginsOpenEditor requires anchor.";
inline constexpr const char* kNumberSuffix = ": number.";
inline constexpr const char* kOpenEditorRequires = "pluginsOpenEditor requires insertId: string.";
inline constexpr const char* kCloseEditorRequires = "pluginsCloseEditor requires insertId: string.";
inline constexpr const char* kCrashSandboxRequires = "plugins.testCrashSandbox requires insertId: string.";
inline constexpr const char* kNoSandboxedInstance = "Insert has no sandboxed plugin instance.";
// The insert's id follows.
inline constexpr const char* kStillLoadingPrefix = "Plugin is still loading: ";
inline constexpr const char* kNoLiveInstancePrefix = "No live plugin instance for insert: ";

// "plugins.scan": kScanPrefix, the parameter's name, then what it must be.
inline constexpr const char* kScanPrefix = "pluginsScan ";
inline constexpr const char* kMustBeString = " must be a string.";
inline constexpr const char* kMustBeBoolean = " must be a boolean.";
// The database's path follows.
inline constexpr const char* kCannotWriteDatabasePrefix = "Cannot write plugin database: ";

} // namespace quenlar::engine::plugin_msg
