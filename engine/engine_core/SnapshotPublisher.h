#pragma once
// Graphs of the session and their publication to the block path: the options
// a live or fresh build reads, the processor factories (the live processors'
// or fresh ones), the pruning of what gone records and another rate left
// behind, the meter order of the published graph and the report of the
// hardware output pairs it uses. Owned by the engine core; every function runs
// with coreMutex held (main thread, or the meter thread for metersLocked). The
// graph itself is built by buildSnapshot (engine/snapshot).

#include "engine/engine_core/LatencyWatch.h"
#include "engine/snapshot/SnapshotBuilder.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quenlar::engine {

class Assets;
class GraphHolder;
class History;
class LiveProcessors;
class Recording;
struct GraphSnapshot;
struct Session;
class Transport;

class SnapshotPublisher {
public:
    // The services a build reads; all outlive the publisher. The plugin host
    // (may be null) is the live processors'.
    SnapshotPublisher(Session& session, Assets& assets, LiveProcessors& live, Transport& transport,
                      const Recording& recording, const History& history, GraphHolder& graphHolder);

    SnapshotPublisher(const SnapshotPublisher&) = delete;
    SnapshotPublisher& operator=(const SnapshotPublisher&) = delete;

    // A graph of the session as it is: live (the live processors and shared
    // state, as publication makes it; marks inserts without a processor
    // missing) or fresh (new processors and state, as offline jobs make it).
    std::shared_ptr<GraphSnapshot> buildLocked(bool fresh);
    // The options of a live or fresh build (solo mode, suspension, monitoring,
    // punch ranges, automation modes, frozen renders).
    SnapshotOptions optionsLocked(bool fresh);
    // Drops the live processors (and ramps and suspend states) of gone records,
    // and the processors and cached assets made at another rate.
    void pruneLocked();
    // Builds a live graph and hands it to the block path; reports a change of
    // the used hardware output pairs. Does nothing while a batch is open.
    void publishLocked();

    // Once no graph but the published one can play, puts back at their
    // records' values the settings its lanes no longer drive. Cheap when none
    // waits; never waits for the block path.
    void settleAutomationLocked();

    // Whether a processor of the published graph reports another latency than
    // the graph was built with (see LatencyWatch).
    bool latencyChangedLocked() const { return latencyWatch_.changed(); }

    // Meter thread: the strip meters of the published graph, by owner id.
    nlohmann::json metersLocked() const;
    // Meter owners (tracks, buses, then "master") in the published graph's meter order.
    const std::vector<std::string>& meterIds() const { return meterIds_; }
    // Called with the pair mask at the first publication and whenever it changes.
    void setOutputPairsListenerLocked(std::function<void(unsigned)> listener);

private:
    // The meter order of a graph about to be published.
    void rememberMeterOrder(const GraphSnapshot& snapshot);
    // Bit n set: the graph plays into hardware output pair n.
    static std::uint32_t outputPairMask(const GraphSnapshot& snapshot);
    // Tells the listener when the published graph uses other pairs than last reported.
    void reportOutputPairs(std::uint32_t mask);

    Session& session;
    Assets& assets;
    LiveProcessors& live;
    Transport& transport;
    const Recording& recording;
    const History& history;
    GraphHolder& graphHolder;

    std::vector<std::string> meterIds_;
    LatencyWatch latencyWatch_;
    std::function<void(unsigned)> outputPairsListener;
    std::uint32_t lastReportedPairMask = 0xFFFFFFFFu; // so the first publication reports
};

} // namespace quenlar::engine
