/*
 * Fixed English texts for the serve requests' error messages and the host's log lines. Several are
 * prefixes that the request code completes by appending an id, a shared-memory name or a method
 * name.
 */
#pragma once
// The texts of the plugin host's serve requests and log lines.

namespace quenlar::host::messages {

inline constexpr const char* kLoadRequires = "plug.load requires instanceId, description and shmName.";
// The request code appends the instanceId that is already loaded.
inline constexpr const char* kDuplicateInstance = "Duplicate instanceId: ";
inline constexpr const char* kShmOpenFailed = "shm_open failed for ";
inline constexpr const char* kMmapFailed = "mmap failed for ";
inline constexpr const char* kWrongMagic = "shm region has wrong magic.";
// The request code appends the requested instanceId; an unknown method with an unknown instance
// also gets this text.
inline constexpr const char* kNoSuchInstance = "No such instance (call plug.load first): ";
// Sent by plug.prepare when every one of the pool's 256 slots is taken.
inline constexpr const char* kHostFull = "Plugin host is full (too many instances).";
inline constexpr const char* kHoldCodeRequires = "plug.holdCode requires description: object.";
inline constexpr const char* kHoldCodeFailed = "The plugin's code could not be started.";
inline constexpr const char* kSetStateRequires = "plug.setState requires stateBase64: string.";
// A state nested deeper than the plugin's reader may go (engine::checkPluginState).
inline constexpr const char* kStateNotChecked = "State nests too deeply to be read; the plugin keeps its own.";
// Sent both when changes is missing and when any entry lacks a string name or a numeric value.
inline constexpr const char* kSetParamsRequires =
    "plug.setParams requires changes: array of {name: string, value: number}.";
// The request code appends the method and a closing full stop.
inline constexpr const char* kUnknownMethod = "Unknown method: ";

inline constexpr const char* kServing = "plugin host serving (multi-instance, ADR-0039)";
inline constexpr const char* kActivityRefused =
    "could not assert latency-critical activity; App Nap may throttle plugin processing";
inline constexpr const char* kStdinClosed = "stdin closed; plugin host shutting down.";
inline constexpr const char* kOversizedFrame = "Oversized control frame; exiting.";

} // namespace quenlar::host::messages
