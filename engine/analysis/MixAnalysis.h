#pragma once
// The analysis job's state kept between commands: the cached offline graph that
// runs with keepClones reuse, the history of the last reports, and the mutex
// that serialises analysis renders. Owned by EngineCore; everything but
// renderMutex is guarded by the core mutex, which the callers hold.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace quenlar::engine {

struct GraphSnapshot;

class MixAnalysis {
public:
    static constexpr std::size_t kHistoryLimit = 20;
    // A cached graph unused for longer than this is rebuilt.
    static constexpr std::int64_t kCacheLifetimeNs = 30'000'000'000;

    using GraphBuilder = std::function<std::shared_ptr<const GraphSnapshot>()>;

    // The cached graph, rebuilt with `build` when there is none, when the
    // session revision or rate changed, or when it was last used 30 s or more
    // before `nowNs` (steady clock); the old graph is dropped before the build.
    // Every call marks it used now. Core mutex held.
    std::shared_ptr<const GraphSnapshot> baseGraphLocked(std::uint64_t revision, double sampleRate,
                                                         std::int64_t nowNs, const GraphBuilder& build);
    // Forgets the cached graph; true when there was one. Core mutex held.
    bool dropCacheLocked();

    // Appends a report, dropping the oldest beyond the limit. Core mutex held.
    void appendReportLocked(nlohmann::json report);
    const std::deque<nlohmann::json>& reportsLocked() const { return reports_; }

    // Held for the whole render of a run or comparison, with the core mutex
    // released; the core mutex may be taken inside it, never the reverse.
    std::mutex& renderMutex() { return renderMutex_; }

private:
    std::shared_ptr<const GraphSnapshot> cache_;
    std::uint64_t cacheRevision_ = 0;
    double cacheSampleRate_ = 0.0;
    std::int64_t cacheLastUseNs_ = 0;
    std::deque<nlohmann::json> reports_; // oldest first
    std::mutex renderMutex_;
};

} // namespace quenlar::engine
