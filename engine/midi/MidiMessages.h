/*
 * Fixed refusal texts for the MIDI clip, note, transform, export and note-input commands, kept as
 * `const char*` constants so a caller can build a message by joining them with a std::string.
 * Entries ending in Prefix take the offending id, name or value straight after them. A few pieces
 * combine into one sentence: kUpdateNotesEntryPrefix, the entry's index and kRequiresNoteId, or
 * kArpeggioLimitPrefix, the limit and kNotesSuffix. The texts carry no error code; callers pass
 * one alongside, as NoteEdits and NoteTransforms do with the bridge error constants.
 */
#pragma once
// Refusal texts of the MIDI session commands, sent as they stand.

namespace quenlar::engine::midi_msg {

// A command's name, then this.
inline constexpr const char* kRequiresNoteId = " requires noteId: string.";
// Followed by the noteId string that matched no note in the clip; namedNote and updateNotes send
// it with errors::kUnknownId.
inline constexpr const char* kUnknownNotePrefix = "Unknown note: ";
inline constexpr const char* kUnknownTrackPrefix = "Unknown track: ";
inline constexpr const char* kUnknownTrack = "Unknown track.";
// removeCc appends the ccId that matched no controller event and sends it with errors::kUnknownId.
inline constexpr const char* kUnknownCcPrefix = "Unknown cc: ";
inline constexpr const char* kAddMidiClipRequires = "addMidiClip requires trackId, timelineStartSample, lengthSamples.";
inline constexpr const char* kAddNoteRequires = "addNote requires startSample, lengthSamples, pitch.";
inline constexpr const char* kAddNotesRequires = "addNotes requires a non-empty notes array.";
inline constexpr const char* kUpdateNotesRequires = "updateNotes requires a non-empty notes array.";
// The entry's index, then kRequiresNoteId.
inline constexpr const char* kUpdateNotesEntryPrefix = "updateNotes entry ";
// Sent with errors::kForbidden rather than kBadParams, because the parameters were usable but
// selected no notes.
inline constexpr const char* kRemoveNotesMatchedNothing = "removeNotes matched no notes in this clip.";
inline constexpr const char* kAddCcRequires = "addCc requires timeSamples, controller, value.";
inline constexpr const char* kRemoveCcRequires = "removeCc requires ccId: string.";
inline constexpr const char* kNoInstrument = "Track has no instrument.";
inline constexpr const char* kSetTrackInstrumentRequires = "setTrackInstrument requires trackId, instrument.";
// The track's instrument follows.
inline constexpr const char* kInstrumentLoadingPrefix = "Instrument is still loading: ";
inline constexpr const char* kInstrumentUnavailablePrefix = "Instrument unavailable: ";
inline constexpr const char* kSetInstrumentParamRequires = "setInstrumentParam requires name: string, value: number.";
// The instrument, ": " and the parameter's name.
inline constexpr const char* kUnknownParameterForPrefix = "Unknown parameter for ";
inline constexpr const char* kSetTrackMidiOutRequires = "setTrackMidiOut requires trackId, enabled.";
// The six names listed are the ones in kOps. This text is for an absent or non-string op; a string
// naming no op gets kUnknownTransformOpPrefix instead.
inline constexpr const char* kTransformRequiresOp =
    "transformNotes requires op: string (transpose, scale, humanize, velocity, legato, arpeggiate).";
inline constexpr const char* kScaleRequires = "transformNotes requires scale: string.";
inline constexpr const char* kUnknownScalePrefix = "Unknown scale: ";
// Followed by the rejected string. A numeric root never reaches this text, because it is wrapped
// into 0-11.
inline constexpr const char* kRootValuesPrefix = "root must be a pitch-class name (C, C#, D, ...) or 0-11: ";
inline constexpr const char* kModeRequires = "transformNotes requires mode: string.";
inline constexpr const char* kPerPitchRequires = "transformNotes requires perPitch: boolean.";
inline constexpr const char* kArpeggiateRateRequires = "arpeggiate requires rateSamples: positive integer.";
inline constexpr const char* kPatternRequires = "transformNotes requires pattern: string.";
// The limit, then kNotesSuffix.
inline constexpr const char* kArpeggioLimitPrefix = "arpeggiate would create more than ";
inline constexpr const char* kNotesSuffix = " notes.";
// Sent when a chord's last planned step would start outside the sample position range, before any
// note is made.
inline constexpr const char* kArpeggioPastPositionRange = "arpeggiate would start notes beyond the sample position range.";
inline constexpr const char* kQuantizeRequires = "quantizeClip requires gridSamples: positive integer.";
inline constexpr const char* kTransformMatchedNothing = "transformNotes matched no notes in this clip.";
inline constexpr const char* kUnknownTransformOpPrefix = "Unknown transformNotes op: ";
inline constexpr const char* kExportMidiRequires = "exportMidi requires outPath: string.";
// Its wording refers to a session with no notes to write; an empty session cannot produce a MIDI
// file.
inline constexpr const char* kNoNotesToExport = "No MIDI notes to export.";
inline constexpr const char* kMidiWriteFailed = "Failed to write MIDI file.";

// The "midiin." commands that play notes into the engine.
inline constexpr const char* kNoteRequiresPitch = "note requires pitch: 0-127.";
inline constexpr const char* kTestInjectRequiresEvents = "testInject requires events: array.";
inline constexpr const char* kTestInjectEventTypes =
    "testInject events take pitch and velocity as numbers, noteOn and cc as booleans.";

} // namespace quenlar::engine::midi_msg
