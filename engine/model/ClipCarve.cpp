/*
 * Cuts clips around a removed range [a, b). `carveClip` builds the left and right pieces as copies
 * of one clip. `carvedClips` copies clips outside the range, swaps overlapping ones for their
 * pieces, then restores start order. Clip ends and note times are computed with saturating
 * arithmetic, so a start near the top of the range cannot wrap.
 */
#include "engine/model/ClipCarve.h"

#include "engine/model/SaturatingArithmetic.h"
#include "engine/model/Session.h"

#include <algorithm>

namespace quenlar::engine {

CarvedClip carveClip(const ClipRecord& clip, std::int64_t a, std::int64_t b,
                     const std::function<std::string()>& newClipId) {
    const std::int64_t s = clip.timelineStartSample;
    const std::int64_t e = saturatingAdd(s, clip.lengthSamples);
    // The pieces' offsets, lengths and times are held to the position range
    // like every stored position (a piece of a clip spanning most of it can
    // otherwise reach past it).
    CarvedClip out;
    // A right piece exists only when the clip ends after b. Example: a clip at 1000 with length
    // 4000 (end 5000), cut with a=2000 and b=3000, gets a right piece at 3000 with length 2000 and
    // its source offset moved on by 2000.
    if (e > b) {
        ClipRecord& right = out.right.emplace(clip);
        right.id = newClipId();
        right.timelineStartSample = b;
        right.sourceOffsetSamples = clampPosition(saturatingAdd(clip.sourceOffsetSamples, saturatingSub(b, s)));
        // This subtraction cannot overflow, since e > b here.
        right.lengthSamples = clampPosition(e - b);
        right.fadeInSamples = 0;
        right.notes.clear();
        right.ccs.clear();
        // A note at relative 2500 (absolute 3500) is kept in the right piece at 500. A note at
        // relative 1500 (absolute 2500) lies inside [a, b) and goes to neither piece.
        for (const NoteRecord& note : clip.notes)
            if (saturatingAdd(s, note.startSample) >= b) {
                right.notes.push_back(note);
                right.notes.back().startSample = clampPosition(saturatingSub(saturatingAdd(s, note.startSample), b));
            }
        for (const CcRecord& cc : clip.ccs)
            if (saturatingAdd(s, cc.timeSamples) >= b) {
                right.ccs.push_back(cc);
                right.ccs.back().timeSamples = clampPosition(saturatingSub(saturatingAdd(s, cc.timeSamples), b));
            }
    }
    // A left piece exists only when the clip starts before a. In the example, cut = 1000, and
    // notes starting before relative 1000 stay.
    if (s < a) {
        ClipRecord& left = out.left.emplace(clip);
        const std::int64_t cut = a - s;
        left.lengthSamples = clampPosition(cut);
        left.fadeOutSamples = 0;
        std::erase_if(left.notes, [&](const NoteRecord& n) { return n.startSample >= cut; });
        std::erase_if(left.ccs, [&](const CcRecord& c) { return c.timeSamples >= cut; });
    }
    return out;
}

std::vector<ClipRecord> carvedClips(const std::vector<ClipRecord>& clips, std::int64_t a, std::int64_t b,
                                    const std::function<std::string()>& newClipId) {
    std::vector<ClipRecord> kept;
    // One clip that straddles the range can yield two pieces, so the result may exceed the input
    // size.
    kept.reserve(clips.size() + 1);
    for (const ClipRecord& clip : clips) {
        const std::int64_t s = clip.timelineStartSample;
        const std::int64_t e = saturatingAdd(s, clip.lengthSamples);
        // Clips that only touch the range at an edge are kept as they are.
        if (s >= b || e <= a) {
            kept.push_back(clip);
            continue;
        }
        CarvedClip pieces = carveClip(clip, a, b, newClipId);
        if (pieces.left)
            kept.push_back(std::move(*pieces.left));
        if (pieces.right)
            kept.push_back(std::move(*pieces.right));
    }
    // Right pieces start at b and may now sit after clips that started later, so the order must be
    // restored.
    sortClips(kept);
    return kept;
}

} // namespace quenlar::engine
