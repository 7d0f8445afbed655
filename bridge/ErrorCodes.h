#pragma once
// Every error code of the control protocol, and the fixed messages of the
// bridge and those shared by more than one layer; a command family's own
// messages live beside it, in its folder's *Messages.h. Codes are
// "QNL-" AREA "-" four digits; the front end tells errors apart by code.

namespace quenlar::errors {

// Control plane and malformed requests.
inline constexpr const char* kNotAnEnvelope = "QNL-BRIDGE-0001";
inline constexpr const char* kUnknownMethod = "QNL-BRIDGE-0002";
inline constexpr const char* kVersion = "QNL-BRIDGE-0003"; // also a device family's unknown method
inline constexpr const char* kBadParams = "QNL-BRIDGE-0004";
inline constexpr const char* kOversizedFrame = "QNL-BRIDGE-0005";
inline constexpr const char* kHelloFirst = "QNL-BRIDGE-0006";
// Audio and MIDI devices.
inline constexpr const char* kDeviceUnusable = "QNL-AUDIO-0002";
inline constexpr const char* kDeviceInvalid = "QNL-AUDIO-0003";
// Session model.
inline constexpr const char* kUnknownId = "QNL-SESSION-0001";
inline constexpr const char* kNewerSchema = "QNL-SESSION-0002";
inline constexpr const char* kCorruptProject = "QNL-SESSION-0003";
inline constexpr const char* kNothingToUndo = "QNL-SESSION-0004";
inline constexpr const char* kNothingToRedo = "QNL-SESSION-0005";
inline constexpr const char* kForbidden = "QNL-SESSION-0006";
// Files.
inline constexpr const char* kFileNotFound = "QNL-FILE-0001";
inline constexpr const char* kUnreadableAudio = "QNL-FILE-0002";
inline constexpr const char* kWriteFailed = "QNL-FILE-0003";
inline constexpr const char* kNoEncoder = "QNL-FILE-0004";
// Plugins.
inline constexpr const char* kPluginInsert = "QNL-PLUGIN-0001";
inline constexpr const char* kPluginInstrument = "QNL-PLUGIN-0002";
inline constexpr const char* kPluginEditor = "QNL-PLUGIN-0003";
// A plugin of an offline job (render, export, stems, freeze, analysis) stopped working during it.
inline constexpr const char* kPluginFailed = "QNL-PLUGIN-0004";

namespace msg {
// The envelope of a request, as the bridge reads it.
inline constexpr const char* kNotAnObject = "Frame payload is not a JSON object.";
inline constexpr const char* kBadEnvelope = "Request requires string id, kind=\"req\" and string method.";
inline constexpr const char* kBadVersion = "Message version missing or unsupported; expected v=1.";
inline constexpr const char* kParamsNotObject = "params must be a JSON object when present.";
// The depth limit, then kLevelsSuffix.
inline constexpr const char* kNestsDeeperPrefix = "Request nests deeper than ";
inline constexpr const char* kLevelsSuffix = " levels.";
// The 64 MiB frame limit, for a request read and for a response written.
inline constexpr const char* kOversized = "Frame exceeds the 64 MiB limit.";
inline constexpr const char* kResponseTooLarge = "Response exceeds the 64 MiB frame limit.";
// Plugins, refused by the plugin host, the plugin host program, the edit and
// plugin commands and the core's live processors. The plugin's identifier or
// name, or the processor's type, follows a prefix.
inline constexpr const char* kPluginNotInDatabase = "Plugin not in database (run plugins.scan): ";
inline constexpr const char* kPluginNotStereo = "Plugin cannot run on a stereo bus (surround-only variant?): ";
inline constexpr const char* kPluginFailedToLoad = "Plugin failed to load: ";
inline constexpr const char* kPluginHostingUnavailable = "Plugin hosting unavailable in this build.";
inline constexpr const char* kUnknownProcessorType = "Unknown processor type: ";
// A command that needed more memory than could be had; it changed nothing.
inline constexpr const char* kOutOfMemory = "Not enough memory for this command.";
} // namespace msg

} // namespace quenlar::errors
