#pragma once
// The engine's handle on one plugin host process in serve mode: its pipes,
// its wake semaphore, control requests as frames with time-outs, liveness and
// ending. Shared by the host registry and every sandboxed instance in the host.
//
// Threads: requests come from the message thread, plugin loader threads and
// whichever thread drops an instance; `requestMutex_` serialises them. The
// audio path touches only exited(), markAudioStarted() and postWake(), which
// take no lock and make no request.
//
// A host held stopped (SIGSTOP, a debugger) answers nothing until it is
// resumed, so waiting for it to the time-out only holds the caller: a wait
// that sees it stopped on a few looks in a row gives up. Until it is seen
// running again, requests that only read are not sent at all, and those that
// must reach it (deliver) are queued behind everything sent before, whatever
// their size, and not waited for: a thread of the host's own writes them as
// its input takes them once it is resumed. A host that is merely slow keeps
// every time-out in full; no host is ended for reading its input slowly.

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <semaphore.h>
#include <sys/types.h>

#include "bridge/Frame.h"
#include "engine/platform/TimedMutex.h"
#include "engine/plugin_sandbox/HostOutbox.h"

namespace quenlar::engine {

using json = nlohmann::json;

// One "engine.sandbox" log line on standard error. Any thread but the audio path.
void logSandbox(const std::string& level, const std::string& message);

class SandboxProcess {
    using Clock = std::chrono::steady_clock;

public:
    SandboxProcess() = default;
    SandboxProcess(const SandboxProcess&) = delete;
    SandboxProcess& operator=(const SandboxProcess&) = delete;
    // Ends the host (terminate), closes the semaphore handle and removes its name if still there.
    ~SandboxProcess();

    // Makes the host's wake semaphore ("/qnh-<pid>-<n>", count 0) and returns its
    // name, or "" when it cannot be made (the host then polls). Before spawn.
    std::string createWakeSemaphore();

    // Starts the host with its standard input and output on pipes. False with no
    // descriptor left open on failure.
    bool spawn(const std::string& exe, const std::vector<std::string>& args);

    // Whether the host still runs; the system is asked at most every 500 ms
    // unless forgetLiveness() was called. A host whose end of a pipe has
    // closed (a write met EPIPE, a read met the end of its output) is ending
    // and no longer counts as running, though the system may not yet let it be
    // reaped (its threads are still on their way out). Not the audio path.
    bool alive() const;
    // Whether the system shows the host stopped now; never asks about a reaped
    // process. Not the audio path.
    bool systemShowsStopped() const;
    // Makes the next alive() ask the system. Any thread.
    void forgetLiveness() { aliveCheckedAtUs_.store(-1, std::memory_order_relaxed); }

    // One request, for short operations: the time-out bounds the wait for the
    // request lock, the write and the answer. The whole answer envelope, or nothing.
    std::optional<json> request(const std::string& method, const json& params, int timeoutMs);
    // A request that must reach the host in its turn (a state, parameter
    // changes, an unload). As request(), except that when the host is held
    // stopped, or its answer does not come in time while it still runs, the
    // request stays queued or with the host and is acted on when the host
    // runs again: nothing is returned and `queued` is set. Nothing with
    // `queued` clear means the host has ended (or its input is closed), or,
    // while it runs, that the request lock was not had in time (then nothing
    // was sent). A lockWaitMs above timeoutMs waits that long for the lock
    // while the host lives, in steps, and gives up once the thread's stop
    // flag is set (see giveUpLongWaitsWhen): for threads that may wait as long
    // as a load, never the message thread.
    std::optional<json> deliver(const std::string& method, const json& params, int timeoutMs, bool& queued,
                                int lockWaitMs = 0);
    // Whether requests that must keep their order still wait for the host:
    // frames not yet written or answers not yet come. Any thread.
    bool deliveriesOutstanding() const noexcept { return outbox_.outstanding(); }

    // One request, waited for in slices while the host lives, up to totalMs.
    // On a thread that named a stop flag, the wait ends (nothing) once it is set.
    // A host seen held stopped ends the wait (nothing), unless the thread
    // waits through stops (see giveUpLongWaitsWhen): then the wait lets go of
    // the request lock until the host runs again, so the other instances'
    // requests go on as with any stopped host, and takes its answer then.
    std::optional<json> requestWhileAlive(const std::string& method, const json& params, int sliceMs,
                                          int totalMs);
    // How a thread's requestWhileAlive treats a host held stopped.
    enum class StoppedHost { giveUp, waitUntilResumed };
    // Names the calling thread's stop flag for its requestWhileAlive waits
    // (plugin loader threads: a stopping engine does not wait for a stuck host),
    // and what they do with a host held stopped. Background plugin loads wait
    // until it runs: the host acts on a load once resumed, so a load given up
    // would leave an instance there that the engine counts as never made.
    static void giveUpLongWaitsWhen(const std::atomic<bool>* flag, StoppedHost stopped = StoppedHost::giveUp);

    // Whether a wait last gave up on this host because the system showed it
    // stopped; cleared by the first request that finds it running again. Any thread.
    bool stopped() const noexcept { return stopped_.load(std::memory_order_acquire); }

    // Closes the pipes (a healthy host then ends by itself), reaps it, and kills
    // it when it has not ended after about half a second.
    void terminate();
    // Kills the host at once and reaps it, without waiting for a request in
    // progress: for a host whose plugin failed an offline job, which nothing
    // may wait on again. Any thread.
    void kill() { killLocked(); }

    // Audio path and registry: lock-free flags.
    bool exited() const noexcept { return exited_.load(std::memory_order_acquire); }
    void markAudioStarted() noexcept { audioStarted_.store(true, std::memory_order_relaxed); }
    bool audioStarted() const noexcept { return audioStarted_.load(std::memory_order_relaxed); }
    // Wakes the host's serve workers; does nothing without a semaphore. Audio path.
    void postWake() noexcept {
        if (wakeSem_ != nullptr)
            ::sem_post(wakeSem_);
    }

    // Instances the registry handed out for this host; never decremented (a warm
    // host taken again starts over at one).
    std::atomic<int> instanceCount{0};

    pid_t pid() const { return pid_; }
    const std::string& semaphoreName() const { return semName_; }
    // Whether the semaphore's name has been removed (the host holds its own handle by then).
    bool semaphoreNameRemoved() const { return semUnlinked_.load(std::memory_order_relaxed); }

    // How a frame left sendLocked.
    enum class Sent { written, queued, failed };
    // Low-level steps of a request, with the request lock held by the caller.
    // Writes one request frame behind those still waiting, within timeoutMs
    // (at once to a host known stopped); what the host's input does not take
    // by then stays queued, whole, for the host's flusher (queued). Failed
    // when the host's input is closed.
    Sent sendLocked(const std::string& id, const std::string& method, const json& params, int timeoutMs);
    // Reads frames until the answer with this id arrives, the time-out passes
    // (nothing, pipeBroken false), the host's output ends or fails (pipeBroken),
    // or the host is seen stopped long enough to give up (nothing, stopped()).
    std::optional<json> awaitLocked(const std::string& id, int timeoutMs, bool& pipeBroken);

private:
    // Asks waitpid once, under reapMutex_; ECHILD counts as ended. Returns whether ended.
    bool reapLocked(bool blocking) const;
    std::optional<json> takeMatching(const std::string& id);
    // Writes queued bytes while the input takes them, until the deadline, or
    // at once when the host is (seen) stopped. True when none are left.
    bool flushLocked(Clock::time_point deadline, bool& broken);
    // The flusher thread's round: writes what waits and takes answers that
    // came; false once nothing waits (or the host ended).
    bool flushRound();
    void startFlusherLocked();
    void closePipesLocked();
    void killLocked();
    // For a host whose end of a pipe has closed: notes it and waits (up to a
    // second) until it can be reaped.
    void reapEnding();
    void removeSemaphoreName();
    // Before a request is sent: whether a host a wait gave up on is still
    // stopped (else the mark is cleared). Request lock held.
    bool stillStoppedLocked();
    // While a wait goes on: looks at the host's run state every so often and
    // says whether it has been seen stopped on enough looks in a row. Request lock held.
    bool stoppedTooLongLocked();
    std::string nextId() { return std::to_string(nextRequestId_++); }
    // Takes the request lock within totalMs, in steps of at most stepMs, while
    // the host lives and the thread's stop flag is clear.
    bool lockWhileAlive(std::unique_lock<TimedMutex>& lock, int stepMs, int totalMs);
    // The request `id` is with (or queued for) a host held stopped: lets go of
    // the request lock until the system shows the host running, then takes it
    // back; its answer, whoever reads it meanwhile, is kept for the caller.
    // Adds the time waited to usedMs. False (lock released, answer no longer
    // kept) once the host ended, the thread's stop flag is set or totalMs passed.
    bool waitUntilResumed(std::unique_lock<TimedMutex>& lock, const std::string& id, int& usedMs, int totalMs);

    TimedMutex requestMutex_;
    int stdinFd_ = -1;
    int stdoutFd_ = -1;
    pid_t pid_ = -1;
    std::uint64_t nextRequestId_ = 1;
    bridge::FrameDecoder decoder_;
    // The current request's looks at a host that has not answered yet (request lock held).
    int stoppedLooks_ = 0;
    std::chrono::steady_clock::time_point nextStoppedLook_;
    std::atomic<bool> stopped_{false}; // written with the request lock held, read anywhere

    // The one reaper: every waitpid and the kill run under this lock, and a
    // process once reaped is never signalled (its id may belong to another).
    mutable std::mutex reapMutex_;
    mutable std::atomic<bool> exited_{false};              // written under reapMutex_, read anywhere
    std::atomic<bool> pipesClosed_{false};                 // the host closed its end: it is ending
    mutable std::atomic<std::int64_t> aliveCheckedAtUs_{-1}; // -1: ask the system next time
    mutable bool aliveCached_ = true;                        // under reapMutex_
    std::atomic<bool> audioStarted_{false};                  // set by the audio path, read by the registry

    // Frames and answers still owed to or by the host (request lock held).
    HostOutbox outbox_;

    sem_t* wakeSem_ = nullptr;
    std::string semName_;
    std::atomic<bool> semUnlinked_{true};
};

} // namespace quenlar::engine
