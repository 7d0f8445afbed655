#pragma once
// Cutting clips at timeline positions: the step under splitting a clip, deleting
// a range, consolidating, promoting takes and finishing recorded takes. Plain
// functions over records; main thread, core mutex held by the caller.

#include "engine/model/SessionRecords.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quenlar::engine {

// What is left of one clip once [a, b) is taken out of it (a <= b).
struct CarvedClip {
    std::optional<ClipRecord> left;  // the part before a, keeping the clip's id
    std::optional<ClipRecord> right; // the part from b on, under a new id
};

// Cuts [a, b) out of a clip that overlaps it. The left piece keeps the id, the
// notes and events before a and no fade-out; the right piece gets a new id, starts
// at b with its source offset moved on by b - start, no fade-in, and the notes and
// events from b on, moved to be relative to b. Notes are not shortened. With
// a == b this is a split at a.
CarvedClip carveClip(const ClipRecord& clip, std::int64_t a, std::int64_t b,
                     const std::function<std::string()>& newClipId);

// The clips with [a, b) cut out: untouched clips as they were, overlapping ones
// replaced by their pieces, stably sorted by start. The input is not changed, so
// a failure while building leaves the caller's records whole.
std::vector<ClipRecord> carvedClips(const std::vector<ClipRecord>& clips, std::int64_t a, std::int64_t b,
                                    const std::function<std::string()>& newClipId);

} // namespace quenlar::engine
