#pragma once
// Which plugin host process a sandboxed instance goes to. Instances of one
// group (one maker, by default) share a host until audio has run through it or
// it holds the instance cap; a host that died is never handed out again.
//
// Offline instances (renders, exports, stems, freezes) each take a host of
// their own. When such an instance goes and left its host healthy, the host
// is kept warm, with no instance, for the next offline instance: the next
// render then waits for no process start-up. Warm hosts are bounded in count
// and in idle time, checked for life before they are handed out again, and
// end with the registry (and, through the child-process runner, with the engine).
//
// Threads: plugin loader threads, the message thread, render threads, and
// whichever thread drops an instance; the releaser thread unloads offline
// instances and gives their hosts back; the idle reaper thread ends warm hosts
// that waited too long. The registry's mutex is held across a spawn and the
// shutdown request of a group's last host; lock order: registry mutex, then a
// host's request mutex. Warm hosts are shut down with the mutex not held.

#include "engine/plugin_sandbox/SandboxProcess.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quenlar::engine {

// "mfr:<manufacturer>" when the description names one, else "id:<identifier>".
std::string sandboxVendorKey(const json& description, const std::string& identifier);

// The group an instance joins: a fresh "instance:<n>" when isolated or when
// QUENLAR_PLUGIN_SANDBOX_GROUP is exactly "instance", else sandboxVendorKey.
std::string sandboxGroupKey(const json& description, const std::string& identifier, bool isolate);

// QUENLAR_PLUGIN_HOST_MAX_INSTANCES as read: 64 when missing, not a number or
// not positive; at most 256.
int parseHostInstanceCap(const char* text);
// The cap of this process, read from the environment on first use.
int hostInstanceCap();

// How many hosts may wait warm, and for how long each.
struct WarmHostLimits {
    int count = 0; // 0 keeps none: every host ends with its last instance
    std::chrono::milliseconds idleFor{std::chrono::seconds(300)};
};
// QUENLAR_PLUGIN_HOST_WARM as read: 16 when missing or not a whole number
// of 0 or more; at most 64.
int parseWarmHostCount(const char* text);
// QUENLAR_PLUGIN_HOST_WARM_SECONDS as read: 300 when missing, not a number
// or not positive; at most 86400 (a day).
int parseWarmHostSeconds(const char* text);
// The limits of this process, read from the environment on first use.
WarmHostLimits warmHostLimits();

class HostRegistry {
public:
    // The process's registry, whose cap is hostInstanceCap() and whose warm
    // hosts follow warmHostLimits().
    static HostRegistry& instance();

    // A registry with its own cap and warm-host limits (tests and the process registry).
    explicit HostRegistry(int instanceCap, WarmHostLimits warm = {}) : cap_(instanceCap), warm_(warm) {}
    HostRegistry(const HostRegistry&) = delete;
    HostRegistry& operator=(const HostRegistry&) = delete;
    // Stops the idle reaper and ends every warm host.
    ~HostRegistry();

    // A running host for the group, or null when none could be started. With
    // `takeWarm`, a warm host that still runs is taken before one is started,
    // and `reused` (when given) says whether that happened.
    std::shared_ptr<SandboxProcess> acquire(const std::string& groupKey, const std::string& hostPath,
                                            bool takeWarm = false, bool* reused = nullptr);
    // Gives up the caller's share (the pointer is empty afterwards). The group's
    // current host, when its last instance goes, is kept warm if `keepWarm`
    // says the instance left it healthy, it still runs and a warm place is
    // free (the oldest warm host makes room); else it is asked to shut down.
    void release(const std::string& groupKey, std::shared_ptr<SandboxProcess>&& process, bool keepWarm = false);

    // For an offline instance going away: unloads it from its host and gives the
    // host back (kept warm when `healthy` and the unload answered) on the
    // registry's releaser thread, so the job that dropped the instance does not
    // wait for its host. An offline acquire that finds no warm host waits a
    // little for releases under way.
    void releaseLater(const std::string& groupKey, std::shared_ptr<SandboxProcess>&& process,
                      const std::string& instanceId, bool healthy);

    // Hosts waiting warm now. Any thread.
    std::size_t warmCount();
    // Ends every warm host now (the caller's thread).
    void endWarmHosts();

private:
    struct WarmHost {
        std::shared_ptr<SandboxProcess> process;
        std::chrono::steady_clock::time_point since;
    };
    struct PendingRelease {
        std::string groupKey;
        std::shared_ptr<SandboxProcess> process;
        std::string instanceId;
        bool healthy = false;
    };
    // The releaser: unloads and gives back what releaseLater queued.
    void releaseQueued();
    // The reaper: ends warm hosts idle for longer than the limit.
    void reapIdle();
    void startReaperLocked();
    static void shutDown(std::shared_ptr<SandboxProcess>&& host);

    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<SandboxProcess>> hosts_;
    int cap_;
    WarmHostLimits warm_;
    std::deque<WarmHost> warmHosts_; // oldest first; under mutex_
    std::condition_variable warmChanged_;
    bool stopping_ = false; // under mutex_
    std::thread reaper_;
    std::deque<PendingRelease> pending_; // under mutex_
    int releasing_ = 0;                  // queued or under way; under mutex_
    std::condition_variable released_;   // a release done, or new work for the releaser
    std::thread releaser_;
};

} // namespace quenlar::engine
