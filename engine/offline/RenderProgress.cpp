/*
 * Builds each render progress payload and hands it to the installed sink, adding the stem counters
 * only while a stem export has set them. Throttled reports that come within 200 ms of the last
 * report sent are dropped.
 */
#include "engine/offline/RenderProgress.h"

#include <chrono>

namespace quenlar::engine {

namespace {
constexpr std::int64_t kThrottleNs = 200'000'000;
}

void RenderProgress::report(const char* phase, std::int64_t framesDone, std::int64_t framesTotal, bool throttle) {
    if (!sink_)
        return;
    const std::int64_t now = clock_ ? clock_()
                                    : std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count();
    // Only a report that goes out moves lastReportNs_, so a run of dropped block reports never
    // delays the next one beyond 200 ms after the last sent.
    if (throttle && now - lastReportNs_ < kThrottleNs)
        return;
    lastReportNs_ = now;
    nlohmann::json payload = {{"phase", phase}, {"framesDone", framesDone}, {"framesTotal", framesTotal}};
    if (stemCount_ > 0) {
        payload["stemIndex"] = stemIndex_;
        payload["stemCount"] = stemCount_;
    }
    sink_(payload);
}

} // namespace quenlar::engine
