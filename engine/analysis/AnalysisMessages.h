/*
 * Fixed refusal texts for the analysis commands, kept as constexpr C strings so a caller can
 * assign one straight into a message string; scopeSnapshot uses kNoTrackMatched when none of the
 * listed ids names a track.
 */
#pragma once
// Refusal messages of the analysis commands.

namespace quenlar::engine::analysis_msg {

inline constexpr const char* kNothingToAnalyze = "Nothing to analyze: the session is empty in this range.";
inline constexpr const char* kNothingToCompare = "Nothing to compare: the session is empty in this range.";
inline constexpr const char* kCompareNeedsSources =
    "analysis.compare needs a.trackIds and b.trackIds \u2014 the two sources to measure against each other.";
inline constexpr const char* kNoTrackMatched =
    "None of those trackIds are in the session; trackIds must come from session.getState.";
// Each kBad text names one request parameter and the type it must have.
inline constexpr const char* kBadStart = "startSample must be a number.";
inline constexpr const char* kBadLength = "lengthSamples must be a number.";
inline constexpr const char* kBadKeepClones = "keepClones must be a boolean.";
inline constexpr const char* kBadUnmute = "unmute must be a boolean.";
inline constexpr const char* kBadSource = "analysis.compare: a and b must be objects with trackIds.";

} // namespace quenlar::engine::analysis_msg
