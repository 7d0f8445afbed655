#pragma once
// Crossfading two neighbouring audio clips of one track: how far each can be
// lengthened into the other within a requested span, using the audio their
// source holds beyond their edges, and the fades that join them. Used by
// "session.crossfadeClips" and by comping's seams. Main thread, core mutex held.

#include "engine/model/SessionRecords.h"

#include <cstdint>
#include <string>

namespace quenlar::engine {

// How to make two clips overlap: the left clip grows past its end by
// leftExtension, the right one back before its start by rightExtension, and
// they then fade over `length` samples. A length below 1 means no overlap can
// be made within the requested span.
struct CrossfadePlan {
    std::int64_t leftExtension = 0;
    std::int64_t rightExtension = 0;
    std::int64_t length = 0;
};

// The plan for the clips `left` (starting earlier) and `right` over the span
// [a, b). The left clip never grows past b, past the right clip's end or past
// its source; the right one never back before a, to the left clip's start or
// before its source's first frame. Changes nothing.
CrossfadePlan planCrossfade(const ClipRecord& left, const ClipRecord& right, std::int64_t a, std::int64_t b);

// Carries a plan out: lengthens both clips and gives the left one a fade-out
// and the right one a fade-in of the plan's length with `shape`.
void applyCrossfade(ClipRecord& left, ClipRecord& right, const CrossfadePlan& plan, const std::string& shape);

// Whether `shape` names a fade curve: "linear", "equalPower" or "sCurve".
bool knownFadeShape(const std::string& shape);

} // namespace quenlar::engine
