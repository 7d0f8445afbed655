/*
 * Fixed refusal texts for the transport commands, kept as inline constexpr pointers so every file
 * that includes them shares one definition. Most name the command and the parameters with their
 * expected types; the others list the accepted values of one parameter or report a state that
 * blocks a command.
 */
#pragma once
// Refusal texts of the transport commands, sent as they stand.

namespace quenlar::engine::transport_msg {

inline constexpr const char* kLocateRequires = "transportLocate requires positionSamples: integer.";
inline constexpr const char* kSetLoopRequires =
    "transportSetLoop requires enabled: boolean, startSample: integer, endSample: integer.";

// Monitoring, metronome and automation settings.
inline constexpr const char* kSetSoloModeRequires = "setSoloMode requires mode: sip|afl|pfl.";
inline constexpr const char* kSoloModeValues = "mode must be sip, afl or pfl.";
inline constexpr const char* kSetLowLatencyRequires = "setLowLatencyMonitor requires enabled: boolean.";
inline constexpr const char* kSetMetronomeRequires =
    "setMetronome requires enabled: boolean, gain: number (0..2), sound: string, and/or preview: true.";
inline constexpr const char* kMetronomeSoundValues = "setMetronome sound must be one of beep, click, wood, cowbell.";
inline constexpr const char* kSetAutomationWriteRequires = "transportSetAutomationWrite requires enabled: boolean.";
inline constexpr const char* kSetAutomationModeRequires = "transportSetAutomationMode requires ownerId, mode.";
// The text ends in ": " so the unknown owner id can follow it directly.
inline constexpr const char* kUnknownAutomationOwnerPrefix = "Unknown automation owner: ";
inline constexpr const char* kAutomationModeValues = "transportSetAutomationMode mode must be read, write, or off.";

// Recording.
inline constexpr const char* kRecordRequiresTakeDir = "transportRecord requires takeDir: string.";
// One text covers every optional recording parameter, so a refusal does not say which of them had
// the wrong type.
inline constexpr const char* kRecordParamTypes =
    "transportRecord punchInSample, punchOutSample, countInBars, preRollSamples, inputQuantizeSamples and "
    "sampleRate must be numbers, midiMode a string and newTakeLane a boolean.";
// The bounds appear here only as text; the range check itself lives with the command.
inline constexpr const char* kRecordSampleRateRange = "transportRecord sampleRate must be from 8000 to 768000.";
// This and the next refusal describe the session's state rather than a malformed request, so they
// name no parameter.
inline constexpr const char* kAlreadyRecording = "Already recording.";
inline constexpr const char* kNoArmedTracks = "No armed tracks to record.";

} // namespace quenlar::engine::transport_msg
