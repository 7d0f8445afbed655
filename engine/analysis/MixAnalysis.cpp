/*
 * Keeps the offline graph reused between analysis runs and the bounded report history; each method
 * expects the caller to hold the core mutex.
 */
#include "engine/analysis/MixAnalysis.h"

#include "engine/render/GraphSnapshot.h"

namespace quenlar::engine {

std::shared_ptr<const GraphSnapshot> MixAnalysis::baseGraphLocked(std::uint64_t revision, double sampleRate,
                                                                  std::int64_t nowNs, const GraphBuilder& build) {
    // Example: a graph built at revision 7 and last used at t = 0 is reused at t = 29 s while the
    // revision is still 7, but is rebuilt at t = 30 s or as soon as the revision becomes 8.
    const bool stale = cache_ == nullptr || cacheRevision_ != revision || cacheSampleRate_ != sampleRate ||
                       nowNs - cacheLastUseNs_ >= kCacheLifetimeNs;
    if (stale) {
        cache_.reset(); // its processors go before the new ones are made
        cache_ = build();
        cacheRevision_ = revision;
        cacheSampleRate_ = sampleRate;
    }
    cacheLastUseNs_ = nowNs;
    return cache_;
}

bool MixAnalysis::dropCacheLocked() {
    const bool had = cache_ != nullptr;
    cache_.reset();
    cacheRevision_ = 0;
    cacheSampleRate_ = 0.0;
    cacheLastUseNs_ = 0;
    return had;
}

void MixAnalysis::appendReportLocked(nlohmann::json report) {
    reports_.push_back(std::move(report));
    while (reports_.size() > kHistoryLimit)
        reports_.pop_front();
}

} // namespace quenlar::engine
