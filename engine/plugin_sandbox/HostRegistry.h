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
// Hosts are also made ready before the first render: while live sandboxed
// instances exist, the registry keeps one warm host per instance (within the
// warm count), each holding its plugin's code started, so a render's offline
// instances find both the process and the plugin's code waiting. Readying runs
// on a thread of its own when an instance is added; a host that idled out is
// not readied again until the next one is. Hosts that no live instance could
// use any more end. Offline hosts are started with "--offline", which tells
// them apart from live ones for the system's process tools.
//
// Threads: plugin loader threads, the message thread, render threads, and
// whichever thread drops an instance; the releaser thread unloads instances
// and gives their hosts back; the idle reaper thread ends warm hosts
// that waited too long; the readier thread starts hosts ahead of renders, and
// a thread of each readied host waits for its plugin's code to start. A
// thread the system refuses to start is logged and its work done without it. The
// registry's mutex is held across a spawn; lock order: registry mutex, then a
// host's request mutex. Hosts are shut down with the mutex not held, and
// those whose last instance goes, or that no live instance could use any
// more, on the releaser thread: dropping an instance waits for no host.

#include "engine/plugin_sandbox/SandboxProcess.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quenlar::engine {

// The key of a plugin's code: the description's fileOrIdentifier, or "" when it names none.
std::string pluginCodeKey(const json& description);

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
    // Whether warm hosts are kept only for what live instances could use (at
    // most one per live instance): the process registry's way; without it the
    // count alone bounds them.
    bool forLive = false;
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
    // An offline acquire prefers a warm host that holds `codeKey`'s code (the
    // plugin's fileOrIdentifier, as the host's "plug.holdCode" keeps it).
    std::shared_ptr<SandboxProcess> acquire(const std::string& groupKey, const std::string& hostPath,
                                            bool takeWarm = false, bool* reused = nullptr,
                                            const std::string& codeKey = {});
    // Gives up the caller's share (the pointer is empty afterwards). The group's
    // current host, when its last instance goes, is kept warm if `keepWarm`
    // says the instance left it healthy, it still runs and a warm place is
    // free (the oldest warm host makes room); else it is asked to shut down.
    void release(const std::string& groupKey, std::shared_ptr<SandboxProcess>&& process, bool keepWarm = false,
                 const std::string& codeKey = {});

    // For an instance going away: unloads it from its host and gives the
    // host back (an offline one kept warm when `healthy` and the unload answered) on the
    // registry's releaser thread, so the job that dropped the instance does not
    // wait for its host. An offline acquire that finds no warm host waits a
    // little for releases under way.
    // `codeKey` names the plugin the instance ran: its host holds that code.
    void releaseLater(const std::string& groupKey, std::shared_ptr<SandboxProcess>&& process,
                      const std::string& instanceId, bool healthy, const std::string& codeKey = {});

    // A live sandboxed instance of the plugin `description` now exists (with
    // no code key nothing is readied): a warm host holding its code is made
    // ready for its offline twin, in the background. forgetLive(code key)
    // undoes one such call; warm hosts beyond what the remaining live
    // instances could use end.
    void noteLive(const json& description, const std::string& hostPath);
    void forgetLive(const std::string& codeKey);
    // Waits until no readying is under way or asked for (tests).
    void waitReady();

    // Hosts waiting warm now. Any thread.
    std::size_t warmCount();
    // Ends every warm host now (the caller's thread).
    void endWarmHosts();

private:
    struct WarmHost {
        std::shared_ptr<SandboxProcess> process;
        std::chrono::steady_clock::time_point since;
        std::deque<std::string> held; // code keys the host holds, oldest first (as the host keeps them)
    };
    struct PendingRelease {
        std::string groupKey;
        std::shared_ptr<SandboxProcess> process;
        std::string instanceId;
        bool healthy = false;
        std::string codeKey;
    };
    struct LivePlugin {
        int count = 0;
        json description;
    };
    // One step of readying: a host (null: start one) to hold a plugin's code.
    struct ReadyStep {
        std::shared_ptr<SandboxProcess> host;
        std::deque<std::string> held;
        std::string codeKey;
        json description;
    };
    // The releaser: unloads and gives back what releaseLater queued.
    void releaseQueued();
    // The reaper: ends warm hosts idle for longer than the limit.
    void reapIdle();
    void startReaperLocked();
    static void shutDown(std::shared_ptr<SandboxProcess>&& host);
    // Warm hosts wanted: with forLive, one per live instance within the warm count; else the warm count.
    int wantedWarmLocked() const;
    // The readier: works out the steps that make hosts ready, starts the new
    // hosts and has each step's code started on a thread of its own.
    void readyHosts();
    std::vector<ReadyStep> planReadyLocked();
    // One step's wait for its host's code; the host then waits warm.
    void finishReadyStep(ReadyStep step);
    // Ends warm hosts beyond what the live instances could use (those holding
    // no live plugin's code first) and returns them to be shut down.
    std::deque<WarmHost> trimWarmLocked();
    static std::shared_ptr<SandboxProcess> startHost(const std::string& hostPath, bool offline);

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
    std::map<const SandboxProcess*, std::deque<std::string>> heldWhileOut_; // warm hosts' codes while taken
    std::map<std::string, LivePlugin> live_; // live sandboxed instances by code key; under mutex_
    int liveCount_ = 0;                      // their sum; under mutex_
    std::string readyHostPath_;              // under mutex_
    bool readyAsked_ = false;                // under mutex_
    int readying_ = 0;                       // hosts being readied now; under mutex_
    std::multiset<std::string> readyingCodes_; // the code keys they are readied for; under mutex_
    struct StepThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::deque<StepThread> stepThreads_; // the readier's only
    std::set<std::string> cannotHold_;       // code keys whose readying failed; under mutex_
    std::condition_variable readyChanged_;
    std::atomic<bool> readierStop_{false};
    std::thread readier_;
};

} // namespace quenlar::engine
