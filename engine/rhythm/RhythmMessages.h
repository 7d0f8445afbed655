/*
 * Constants only. The ones marked as tails are appended to a command name taken from its table
 * row, as requiredClipId does with kRequiresClipId; the rest are sent whole.
 */
#pragma once
// Refusal texts of the rhythm session commands, sent as they stand.

namespace quenlar::engine::rhythm_msg {

// A command's name, then this.
inline constexpr const char* kRequiresClipId = " requires clipId: string.";
// Sent by lookupClip with kUnknownId when no clip of the given id is found.
inline constexpr const char* kUnknownClip = "Unknown clip.";
// Sent with kUnknownId by conformRange, and by stripSilence in track mode, when trackId names no
// track.
inline constexpr const char* kUnknownTrack = "Unknown track.";
// A command's name, this, the key and kNumbersSuffix.
inline constexpr const char* kRequires = " requires ";
inline constexpr const char* kNumbersSuffix = ": number[].";
// A command's name, then this.
inline constexpr const char* kRequiresGrid = " requires gridSamples: positive integer.";
inline constexpr const char* kExtractGrooveNeedsMedia = "extractGroove needs a MIDI clip or an audio clip with media.";
inline constexpr const char* kTooFewHits = "Not enough hits in that clip to extract a groove.";
inline constexpr const char* kApplyGrooveRequires =
    "applyGroove requires a non-empty grooveOffsets array (take it from session.extractGroove).";
// Points to conformRange, which reads its own grooveOffsets member through grooveOffsetsParam.
inline constexpr const char* kApplyGrooveNeedsMidi =
    "applyGroove works on MIDI clips; conform audio slices with session.conformRange (it takes the same "
    "grooveOffsets).";
inline constexpr const char* kNoGrooveNumbers = "grooveOffsets held no numbers.";
inline constexpr const char* kDetectKeyNeedsMedia = "detectKey needs a MIDI clip or an audio clip with media.";
inline constexpr const char* kNothingInSession =
    "Nothing in the session to estimate a key from — it has no MIDI notes and no audio clips with media.";
inline constexpr const char* kNothingInClip = "Nothing to estimate a key from in that clip.";
// The count given, then a period.
inline constexpr const char* kChromaBoundaryCountPrefix =
    "chromaWindows takes 2..513 boundaries (one more than the number of windows); got ";
inline constexpr const char* kChromaBoundariesType =
    "chromaWindows requires boundaries: int[] of ascending timeline sample positions (2..513 entries).";
inline constexpr const char* kChromaBoundaryValues = "chromaWindows boundaries must be integer sample positions >= 0.";
inline constexpr const char* kChromaBoundaryOrder = "chromaWindows boundaries must be strictly ascending.";
inline constexpr const char* kChromaNeedsAudio =
    "chromaWindows needs an audio clip; read MIDI notes with session.getClipNotes.";
inline constexpr const char* kChromaNeedsMedia = "chromaWindows needs an audio clip with media.";
// Sent with kBadParams when any of the four members is missing or of the wrong type: trackId must
// be a string and the others numbers.
inline constexpr const char* kConformRangeRequires =
    "conformRange requires trackId, startSample, endSample, gridSamples.";
// Sent with kForbidden when gridSamples is below 1 after conversion to an integer.
inline constexpr const char* kGridPositive = "gridSamples must be positive.";
// stripSilence looks at clipId first; this is sent only when neither clipId nor trackId is a
// string.
inline constexpr const char* kStripSilenceRequires = "stripSilence requires clipId or trackId.";
// Used both when the named clip has no media and when the named track holds no audio clip with
// media.
inline constexpr const char* kStripSilenceNeedsMedia = "stripSilence needs an audio clip with media.";
inline constexpr const char* kTransientsNeedMedia = "Transient tools need an audio clip with media.";
inline constexpr const char* kTooFewTransients = "Not enough transients to estimate a tempo.";
inline constexpr const char* kNoTransients = "No transients detected.";

} // namespace quenlar::engine::rhythm_msg
