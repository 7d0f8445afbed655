#pragma once
// Background plugin loading: the loads the session waits for, a queue of load
// jobs and the loader threads that make, prepare and restore the processors.
// The engine core queues under its core mutex and adopts what comes back on
// the main loop (LiveProcessors::adoptLoads, from EngineCore::followPlugins).
//
// Locks: the members marked "core mutex" belong to the owner's core mutex;
// the job queue and the results have their own mutexes, each taken alone or
// (the queue's) under the core mutex, never the other way round. Loader
// threads never take the core mutex.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quenlar::engine {

class IDsp;
class PluginHost;

// One queued load, keyed by its live-instance key (an insert id, or a track
// id and ":instrument").
struct PluginLoadJob {
    std::string key;
    std::string type;     // "plugin:" and the identifier
    std::string state;    // the record's stored plugin state; may be empty
    std::string groupKey; // "mfr:<maker>", or "id:<identifier>" without a described maker
    double sampleRate = 0.0;
    std::int64_t generation = 0;
};

struct PluginLoadResult {
    PluginLoadJob job;
    std::shared_ptr<IDsp> dsp; // prepared, state restored; empty on failure
    std::string error;         // empty on success; "stale" for a job of an older generation
};

// A finished load waiting until its maker's other loads are back, or its deadline.
struct HeldPluginLoad {
    PluginLoadResult result;
    std::chrono::steady_clock::time_point deadline;
};

// False only when QUENLAR_PLUGIN_ASYNC_LOAD is exactly "0"; read at every call.
bool asyncPluginLoadsEnabled();

// Loader threads for a QUENLAR_PLUGIN_LOAD_THREADS value: 4 when unset, else its
// leading decimal number held to 1..16 (text without a number gives 1).
int pluginLoaderThreadCount(const char* text);

class PluginLoadQueue {
public:
    explicit PluginLoadQueue(PluginHost* host) : host(host) {}
    // Stops the loaders (see stop).
    ~PluginLoadQueue();
    PluginLoadQueue(const PluginLoadQueue&) = delete;
    PluginLoadQueue& operator=(const PluginLoadQueue&) = delete;

    // Core mutex held. Queues a load for the key unless one is pending; starts
    // the loader threads with the first job. False when the key was pending.
    bool enqueueLocked(const std::string& key, const std::string& type, const std::string& state,
                       double sampleRate);
    // Core mutex held. Makes every queued, running and held load stale; the
    // failed instruments are kept.
    void invalidateLocked();
    // Main thread: the finished loads, in arrival order (results mutex only).
    std::vector<PluginLoadResult> takeResults();
    std::int64_t generation() const { return generation_.load(); }

    // Sets the stop flag, wakes the loaders and joins them. A loader waiting
    // for the message thread gives up within a few milliseconds; queued jobs
    // are not run. Main thread, without the core mutex.
    void stop();

    // Core mutex.
    std::set<std::string> pending;                 // keys queued, running or held, not yet adopted
    std::map<std::string, int> pendingPerGroup;    // current-generation jobs not yet back, per group
    std::vector<HeldPluginLoad> held;              // back, waiting for their group, in arrival order
    std::set<std::string> failedInstruments;       // instrument keys whose last load failed

private:
    void loaderLoop();
    PluginLoadResult run(const PluginLoadJob& job);

    PluginHost* host; // not owned; may be null
    std::atomic<std::int64_t> generation_{0}; // read by loaders without a lock
    std::atomic<bool> stop_{false};

    std::mutex queueMutex;
    std::condition_variable queueCv;
    std::deque<PluginLoadJob> jobs;     // queueMutex
    std::vector<std::thread> loaders;   // queueMutex; started with the first job

    std::mutex resultsMutex;
    std::vector<PluginLoadResult> results; // resultsMutex
};

} // namespace quenlar::engine
