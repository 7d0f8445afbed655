/*
 * Works out and carries out the overlap of a crossfade, using saturating arithmetic throughout.
 * planCrossfade only reads the two clips and returns how far each may grow toward the other and
 * the resulting fade length. applyCrossfade writes a plan into both clips. crossfadeClips checks
 * the plan's length before recording undo and applying it, so a plan that comes to nothing changes
 * no clip.
 */
#include "engine/edit/Crossfade.h"

#include "engine/model/SaturatingArithmetic.h"
#include "engine/model/Session.h"

#include <algorithm>

namespace quenlar::engine {

CrossfadePlan planCrossfade(const ClipRecord& left, const ClipRecord& right, std::int64_t a, std::int64_t b) {
    const std::int64_t leftEnd = saturatingAdd(left.timelineStartSample, left.lengthSamples);
    const std::int64_t rightEnd = saturatingAdd(right.timelineStartSample, right.lengthSamples);
    const std::int64_t rightStart = right.timelineStartSample;

    // The audio the left clip's source holds after the clip's end.
    const std::int64_t avail = std::max<std::int64_t>(
        0, saturatingSub(sourceFrames(left), saturatingAdd(left.sourceOffsetSamples, left.lengthSamples)));

    CrossfadePlan plan;
    // The left clip grows only when b lies at or past its end, and by no more than the span, the
    // right clip's end or its source's spare audio. Take left [0, 1000) with 4000 spare frames,
    // right [1000, 2000) with offset 300, and span [950, 1050): both clips grow by 50 and the fade
    // is 100 samples.
    const std::int64_t leftRoom = saturatingSub(b, leftEnd);
    if (leftRoom >= 0)
        plan.leftExtension =
            std::min(leftRoom, std::max<std::int64_t>(0, std::min(saturatingSub(rightEnd, leftEnd), avail)));
    const std::int64_t rightRoom = saturatingSub(rightStart, a);
    if (rightRoom >= 0) {
        // Keeps at least one sample of the left clip before the right clip's new start.
        const std::int64_t beforeLeftStart = saturatingSub(saturatingSub(rightStart, left.timelineStartSample), 1);
        plan.rightExtension = std::min(
            rightRoom,
            std::max<std::int64_t>(0, std::min(beforeLeftStart, std::max<std::int64_t>(0, right.sourceOffsetSamples))));
    }
    const std::int64_t overlap = saturatingSub(saturatingAdd(leftEnd, plan.leftExtension),
                                               saturatingSub(rightStart, plan.rightExtension));
    // The fade cannot be longer than either grown clip.
    plan.length = std::min({saturatingAdd(right.lengthSamples, plan.rightExtension),
                            saturatingAdd(left.lengthSamples, plan.leftExtension), overlap});
    return plan;
}

void applyCrossfade(ClipRecord& left, ClipRecord& right, const CrossfadePlan& plan, const std::string& shape) {
    left.lengthSamples = saturatingAdd(left.lengthSamples, plan.leftExtension);
    right.timelineStartSample = saturatingSub(right.timelineStartSample, plan.rightExtension);
    // The offset moves back with the start, so the right clip plays the same audio at the same
    // timeline positions, now with earlier material in front.
    right.sourceOffsetSamples = saturatingSub(right.sourceOffsetSamples, plan.rightExtension);
    right.lengthSamples = saturatingAdd(right.lengthSamples, plan.rightExtension);
    left.fadeOutSamples = plan.length;
    left.fadeOutShape = shape;
    right.fadeInSamples = plan.length;
    right.fadeInShape = shape;
}

bool knownFadeShape(const std::string& shape) {
    return shape == "linear" || shape == "equalPower" || shape == "sCurve";
}

} // namespace quenlar::engine
