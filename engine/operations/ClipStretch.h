#pragma once
// The audio a stretched clip plays: its source region rendered once by the
// clip's factor and mode and held as the clip's asset, which the mixer plays
// like any other. Main thread, core mutex held (commands, project loading).

#include "engine/model/SessionRecords.h"
#include "engine/model/SourceLoader.h"
#include "engine/model/StretchedAssetCache.h"

#include <cstdint>
#include <memory>

namespace quenlar::engine {

struct AudioAsset;

// A new asset at the source's rate holding [offset, offset + length) of the
// source stretched by `ratio` (output length / input length), by warping or
// repitching; one empty channel for a source without channels. Source frames
// outside the region take part where the algorithm reaches them; frames outside
// the source read as 0. Throws std::bad_alloc when the result cannot be held.
// The result names the source's file as the one it was made from.
std::shared_ptr<const AudioAsset> stretchAssetRegion(const AudioAsset& source, std::int64_t offset,
                                                     std::int64_t length, double ratio, bool warp);

// How a new rendering treats the clip's offset and length into it.
enum class StretchedRegion {
    whole, // the clip plays the whole stretched region (a new factor or mode)
    kept,  // the clip keeps its stored offset and length, held inside the rendering
           // (a rebuild: a split, trim or crossfade of the stretched clip stays)
};

// Renders a stretched clip's audio again from its file's region
// origOffsetSamples/origLengthSamples, cut to the frames the file holds (and
// stored so). Clips of the same source, region, factor and mode share the one
// rendering `cache` knows. Nothing happens for a MIDI clip, a factor of
// exactly 1 or no region. Without a source the clip is marked missing and
// keeps its asset, offset and length; a factor outside 0.25..4 (which no
// command stores) or a region wholly past the file's end marks it missing
// without audio. Throws std::bad_alloc, with the clip unchanged, when the
// rendering cannot be held: memory runs out, or it would take the renderings
// alive past the cache's limit.
void rebakeStretch(ClipRecord& clip, const SourceLoader& load, StretchedAssetCache& cache, StretchedRegion region);

// rebakeStretch for a clip read from a document (load, undo, redo, rollback):
// the clip keeps the offset and length the document stored, held inside the new
// rendering. Reading a document never fails half way, so a rendering that does
// not fit in memory (or in the cache's limit) leaves the clip silent and marked missing instead: false
// then (the caller names the clip), else true.
bool rebakeReadStretch(ClipRecord& clip, const SourceLoader& load, StretchedAssetCache& cache);

} // namespace quenlar::engine
