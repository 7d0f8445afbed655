// EngineCore: cutting a span of the timeline out of a track's active clips, the
// step under range deletion, take promotion and recorded takes. coreMutex held;
// records no history and marks nothing dirty (the callers do).
#include "engine/engine_core/EngineCore.h"

#include <optional>

namespace quenlar::engine {

void EngineCore::carveRangeLocked(TrackRecord& track, std::int64_t a, std::int64_t b) {
    std::vector<ClipRecord> kept;
    kept.reserve(track.clips.size() + 1);
    for (ClipRecord& clip : track.clips) {
        const std::int64_t s = clip.timelineStartSample;
        const std::int64_t e = s + clip.lengthSamples;
        if (s >= b || e <= a) {
            kept.push_back(std::move(clip));
            continue;
        }
        std::optional<ClipRecord> right;
        if (e > b) {
            // The right piece: a new clip from b on, its notes and events moved to b.
            right = clip;
            right->id = newId("clip");
            right->timelineStartSample = b;
            right->sourceOffsetSamples += b - s;
            right->lengthSamples = e - b;
            right->fadeInSamples = 0;
            right->notes.clear();
            right->ccs.clear();
            for (const NoteRecord& note : clip.notes)
                if (s + note.startSample >= b) {
                    right->notes.push_back(note);
                    right->notes.back().startSample = s + note.startSample - b;
                }
            for (const CcRecord& cc : clip.ccs)
                if (s + cc.timeSamples >= b) {
                    right->ccs.push_back(cc);
                    right->ccs.back().timeSamples = s + cc.timeSamples - b;
                }
        }
        if (s < a) {
            // The left piece keeps the id and what starts before a.
            ClipRecord& left = kept.emplace_back(std::move(clip));
            left.lengthSamples = a - s;
            left.fadeOutSamples = 0;
            std::erase_if(left.notes, [&](const NoteRecord& n) { return n.startSample >= a - s; });
            std::erase_if(left.ccs, [&](const CcRecord& c) { return c.timeSamples >= a - s; });
        }
        if (right)
            kept.push_back(std::move(*right));
    }
    track.clips = std::move(kept);
    sortClips(track.clips);
}

} // namespace quenlar::engine
