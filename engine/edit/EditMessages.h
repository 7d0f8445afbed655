#pragma once
// Refusal texts of the clip and range edits, sent as they stand.

namespace quenlar::engine::edit_msg {

inline constexpr const char* kRequiresClipId = " requires clipId: string.";
inline constexpr const char* kUnknownClipPrefix = "Unknown clip: ";
inline constexpr const char* kUnknownClip = "Unknown clip.";
inline constexpr const char* kUnknownTrackPrefix = "Unknown track: ";
// A position, length or end that a request would push past the 64-bit sample range.
inline constexpr const char* kPositionOverflow = "Sample position out of range.";

inline constexpr const char* kMoveRequires = "moveClip requires timelineStartSample: integer.";
inline constexpr const char* kBeforeOrigin = "Clip cannot start before the timeline origin.";
inline constexpr const char* kToTrackNotString = "toTrackId must be a string.";
inline constexpr const char* kSplitRequires = "splitClip requires atSample: integer.";
inline constexpr const char* kSplitOutside = "Split point must fall inside the clip.";
inline constexpr const char* kTrimRequires = "trimClip requires edge: \"start\"|\"end\" and toSample: integer.";
inline constexpr const char* kStartTrimRange = "Start trim outside valid range.";
inline constexpr const char* kEndTrimRange = "End trim outside valid range.";
inline constexpr const char* kEdgeValues = "edge must be \"start\" or \"end\".";
inline constexpr const char* kDuplicateStart = "timelineStartSample must be an integer.";
inline constexpr const char* kDuplicateCount = "count must be an integer 1..256.";
inline constexpr const char* kGainRequires = "setClipGain requires gain: number.";
inline constexpr const char* kMutedRequires = "setClipMuted requires muted: boolean.";
inline constexpr const char* kFadeInNotInteger = "fadeInSamples must be an integer.";
inline constexpr const char* kFadeOutNotInteger = "fadeOutSamples must be an integer.";
inline constexpr const char* kFadeInShapeNotString = "setClipFades requires fadeInShape: string.";
inline constexpr const char* kFadeOutShapeNotString = "setClipFades requires fadeOutShape: string.";
inline constexpr const char* kUnknownFadeInShape = "Unknown fadeInShape.";
inline constexpr const char* kUnknownFadeOutShape = "Unknown fadeOutShape.";
inline constexpr const char* kHealRequires = "healClips requires clipId: string.";
inline constexpr const char* kNoRightNeighbour = "No right neighbor to heal.";
inline constexpr const char* kNotContiguous = "Clips are not a contiguous separation of the same media.";

inline constexpr const char* kRangeDeleteRequires = "rangeDelete requires startSample, endSample.";
inline constexpr const char* kEndBeforeStart = "endSample must be after start.";
inline constexpr const char* kShiftRequires = "shiftClips requires fromSample, deltaSamples.";
inline constexpr const char* kShiftTrackNotString = "shiftClips requires trackId: string.";
inline constexpr const char* kConsolidateRequires = "consolidateRange requires trackId, startSample, endSample, outDir.";
inline constexpr const char* kInvalidConsolidateRange = "Invalid consolidate range.";
inline constexpr const char* kCannotWritePrefix = "Cannot write: ";
inline constexpr const char* kCannotCreateWavWriter = "Cannot create WAV writer.";

} // namespace quenlar::engine::edit_msg
