#pragma once
// Every error code of the control protocol, and the fixed messages shared by
// more than one place. Codes are "QNL-" AREA "-" four digits; the front end
// tells errors apart by code.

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

namespace msg {
inline constexpr const char* kNotAnObject = "Frame payload is not a JSON object.";
inline constexpr const char* kBadEnvelope = "Request requires string id, kind=\"req\" and string method.";
inline constexpr const char* kBadVersion = "Message version missing or unsupported; expected v=1.";
inline constexpr const char* kParamsNotObject = "params must be a JSON object when present.";
inline constexpr const char* kLocateRequires = "transportLocate requires positionSamples: integer.";
inline constexpr const char* kSetLoopRequires =
    "transportSetLoop requires enabled: boolean, startSample: integer, endSample: integer.";
inline constexpr const char* kSetSoloModeRequires = "setSoloMode requires mode: sip|afl|pfl.";
inline constexpr const char* kSoloModeValues = "mode must be sip, afl or pfl.";
inline constexpr const char* kSetLowLatencyRequires = "setLowLatencyMonitor requires enabled: boolean.";
inline constexpr const char* kSetMetronomeRequires =
    "setMetronome requires enabled: boolean, gain: number (0..2), sound: string, and/or preview: true.";
inline constexpr const char* kMetronomeSoundValues = "setMetronome sound must be one of beep, click, wood, cowbell.";
inline constexpr const char* kSetAutomationWriteRequires = "transportSetAutomationWrite requires enabled: boolean.";
inline constexpr const char* kSetAutomationModeRequires = "transportSetAutomationMode requires ownerId, mode.";
inline constexpr const char* kUnknownAutomationOwnerPrefix = "Unknown automation owner: ";
inline constexpr const char* kAutomationModeValues = "transportSetAutomationMode mode must be read, write, or off.";
inline constexpr const char* kSetTrackArmedRequires = "sessionSetTrackArmed requires trackId: string, armed: boolean.";
inline constexpr const char* kGetInsertMeterRequires = "getInsertMeter requires insertId: string.";
inline constexpr const char* kUnknownInsertNotActive = "Unknown insert (or not yet active).";
inline constexpr const char* kOversized = "Frame exceeds the 64 MiB limit.";
inline constexpr const char* kResponseTooLarge = "Response exceeds the 64 MiB frame limit.";
inline constexpr const char* kAudioFileNotFoundPrefix = "Audio file not found: ";
inline constexpr const char* kUnreadableAudioPrefix = "Unsupported or unreadable audio format: ";
inline constexpr const char* kProbeRequires = "probeAudioFiles requires filePaths: string[].";
inline constexpr const char* kUnknownTrackPrefix = "Unknown track: ";
inline constexpr const char* kTrackNameNotString = "name must be a string.";
inline constexpr const char* kTrackChannels = "channels must be 1 (mono) or 2 (stereo).";
inline constexpr const char* kInstrumentNotString = "instrument must be a string.";
inline constexpr const char* kInstrumentType =
    "instrument must be \"\", a built-in instrument type (synth, keys, bass, pluck, pad, drumkit) or \"plugin:<id>\".";
inline constexpr const char* kMidiClipRequires = "midiClip requires timelineStartSample, lengthSamples.";
inline constexpr const char* kPluginNotInDatabase = "Plugin not in database (run plugins.scan): ";
inline constexpr const char* kCannotInstantiateInstrument = "Cannot instantiate instrument: ";
inline constexpr const char* kPluginNotStereo = "Plugin cannot run on a stereo bus (surround-only variant?): ";
inline constexpr const char* kPluginFailedToLoad = "Plugin failed to load: ";
inline constexpr const char* kPluginHostingUnavailable = "Plugin hosting unavailable in this build.";
inline constexpr const char* kUnknownProcessorType = "Unknown processor type: ";
inline constexpr const char* kGainOutOfFloatRange = "gain must be a finite number within single-precision range.";
inline constexpr const char* kAddClipRequires =
    "sessionAddClip requires trackId: string, filePath: string, timelineStartSample: integer.";
inline constexpr const char* kAddClipEmptyPath =
    "sessionAddClip filePath is empty; it must be the absolute path of an existing audio file.";
inline constexpr const char* kSaveRequiresPath = "sessionSave requires path: string.";
inline constexpr const char* kCannotWriteProjectPrefix = "Cannot write project file: ";
inline constexpr const char* kAtomicReplaceFailedPrefix = "Atomic replace failed for: ";
inline constexpr const char* kLoadRequiresPath = "sessionLoad requires path: string.";
inline constexpr const char* kProjectNotFoundPrefix = "Project file not found: ";
inline constexpr const char* kProjectTooLargePrefix = "Project file is larger than the 256 MiB limit: ";
inline constexpr const char* kCorruptProjectPrefix = "Project file is corrupt or not a Quenlar project: ";
inline constexpr const char* kNewerSchemaPrefix = "Project was saved by a newer Quenlar (schema v";
inline constexpr const char* kInvalidSchemaVersion = "Invalid schema version.";
inline constexpr const char* kSetAutosaveRequires = "sessionSetAutosave requires enabled: boolean.";
inline constexpr const char* kAutosaveNeedsPath = "Autosave requires a path before enabling.";
inline constexpr const char* kNothingToUndo = "Nothing to undo.";
inline constexpr const char* kNothingToRedo = "Nothing to redo.";
inline constexpr const char* kRecordingStateBuckets = "getRecordingState buckets must be a number.";
inline constexpr const char* kRecordRequiresTakeDir = "transportRecord requires takeDir: string.";
inline constexpr const char* kRecordParamTypes =
    "transportRecord punchInSample, punchOutSample, countInBars, preRollSamples, inputQuantizeSamples and "
    "sampleRate must be numbers, midiMode a string and newTakeLane a boolean.";
inline constexpr const char* kRecordSampleRateRange = "transportRecord sampleRate must be from 8000 to 768000.";
inline constexpr const char* kAlreadyRecording = "Already recording.";
inline constexpr const char* kNoArmedTracks = "No armed tracks to record.";
// MIDI device input.
inline constexpr const char* kNoMidiInputs = "No MIDI input devices available.";
inline constexpr const char* kUnknownMidiInputPrefix = "Unknown MIDI input: ";
inline constexpr const char* kCannotOpenMidiInputPrefix = "Cannot open MIDI input: ";
inline constexpr const char* kNoteRequiresPitch = "note requires pitch: 0-127.";
inline constexpr const char* kTestInjectNeedsTestMode = "midiin.testInject requires QUENLAR_TEST_MODE=1.";
inline constexpr const char* kTestInjectRequiresEvents = "testInject requires events: array.";
inline constexpr const char* kTestInjectEventTypes =
    "testInject events take pitch and velocity as numbers, noteOn and cc as booleans.";
inline constexpr const char* kUnknownMidiInMethodPrefix = "Unknown midiin method: ";
// MIDI device output.
inline constexpr const char* kNoMidiOutputs = "No MIDI output devices available.";
inline constexpr const char* kUnknownMidiOutputPrefix = "Unknown MIDI output: ";
inline constexpr const char* kCannotOpenMidiOutputPrefix = "Cannot open MIDI output: ";
inline constexpr const char* kUnknownMidiOutMethodPrefix = "Unknown midiout method: ";
// A command that needed more memory than could be had; it changed nothing.
inline constexpr const char* kOutOfMemory = "Not enough memory for this command.";
} // namespace msg

} // namespace quenlar::errors
