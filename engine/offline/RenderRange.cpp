/*
 * Checks a render's range before anything is opened: a message for a start off the timeline or a
 * length over kMaxRenderSamples, else null.
 */
#include "engine/offline/RenderRange.h"

#include "engine/model/SaturatingArithmetic.h"
#include "engine/offline/OfflineMessages.h"

namespace quenlar::engine {

const char* renderRangeRefusal(std::int64_t start, std::int64_t length) {
    if (start < -kMaxSamplePosition || start > kMaxSamplePosition)
        return offline_msg::kRangeOutsideTimeline;
    if (length > kMaxRenderSamples)
        return offline_msg::kRangeTooLong;
    return nullptr;
}

} // namespace quenlar::engine
