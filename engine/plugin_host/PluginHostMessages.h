#pragma once
// Refusal texts of the plugin host: loads, sandboxed instances and editors,
// passed up to the command that asked and sent as they stand. The editor
// texts the plugin host program sends too are in EditorWindow.h.

namespace quenlar::engine::plugin_host_msg {

inline constexpr const char* kLoadGivenUp = "Plugin load given up: the engine is stopping.";
inline constexpr const char* kNoLiveInstance = "Insert has no live plugin instance.";
// A plugin database a read refuses; its path follows.
inline constexpr const char* kDatabaseNotAFilePrefix = "Plugin database is not a regular file: ";
inline constexpr const char* kDatabaseTooLargePrefix = "Plugin database is larger than the 64 MiB limit: ";

// Sandboxed instances.
inline constexpr const char* kHostBinaryNotFound = "quenlar-plugin-host binary not found.";
inline constexpr const char* kSpawnFailed = "Failed to spawn quenlar-plugin-host.";
// What the host process's refusal falls back to when it carries no message.
inline constexpr const char* kLoadFailed = "Plugin load failed.";
inline constexpr const char* kNeverFinishedLoading = "Plugin never finished loading \u2014 it crashed";
// A load whose host gave an answer not in the form every answer has.
inline constexpr const char* kMalformedAnswer = "Plugin host gave a malformed answer.";
inline constexpr const char* kSandboxNotRunning = "Plugin sandbox is not running.";
// Why a plugin stopped working during an offline job (IDsp::failure).
inline constexpr const char* kFailedHostEnded = "its plugin host ended";
inline constexpr const char* kFailedDeadline = "it missed its deadline";
inline constexpr const char* kFailedPrepare = "it did not prepare";
inline constexpr const char* kFailedLoad = "it did not load";
inline constexpr const char* kFailedMalformedAnswer = "its plugin host gave a malformed answer";
inline constexpr const char* kHostDidNotAnswer = "Plugin host did not answer.";
// A setting's change the plugin could not be given (paramChangeNotTaken); the type, ": " and the name follow.
inline constexpr const char* kParamChangeNotTakenFor =
    "Parameter change could not be handed to the plugin (it stopped working, or its plugin host did not take "
    "it in time) for ";
// A state the plugin could not be given (HostedPluginDsp::setStateBase64); the type follows.
inline constexpr const char* kStateNotTakenFor =
    "State could not be handed to the plugin (its plugin host did not take it in time, or refused it) for ";
// Followed by the type: a state no parser may read (checkPluginState), never handed on.
inline constexpr const char* kUncheckedStateFor =
    "State nests deeper than 256 levels, or is written in a way the engine cannot check, for ";
inline constexpr const char* kNoEditor = "No editor.";
// The load error of an insert or instrument whose plugin host process ended.
inline constexpr const char* kHostEnded =
    "Plugin host ended: the plugin no longer processes (a plugin scan or loading the project starts a new one).";

} // namespace quenlar::engine::plugin_host_msg
