#include "engine/plugin_sandbox/SandboxProcess.h"

#include "bridge/JsonText.h"
#include "bridge/Log.h"
#include "engine/platform/CaptureSubprocess.h"
#include "engine/platform/ProcessRunState.h"
#include "engine/plugin_sandbox/HostAnswer.h"
#include "engine/plugin_sandbox/ShmRegion.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quenlar::engine {
namespace {

// The stop flag of the calling thread's long waits (see giveUpLongWaitsWhen).
thread_local const std::atomic<bool>* longWaitGiveUp = nullptr;
// Whether the calling thread's long waits wait for a host held stopped to run again.
thread_local bool longWaitThroughStops = false;
constexpr int kGiveUpStepMs = 50;

// A host that has not answered a request is looked at every kStoppedLookMs
// from then on; seen stopped on kStoppedLooksToGiveUp looks in a row (over at
// least 150 ms, longer than a tracer's passing stops) the wait gives up, so
// the caller has its answer well within a second.
constexpr int kStoppedLookMs = 75;
constexpr int kStoppedLooksToGiveUp = 3;

// The flusher's round: how long it waits for the request lock, writes and
// reads, and how long it rests between rounds.
constexpr int kFlushRoundMs = 50;
// An id no request carries (requests carry decimal numbers).
const std::string kNoRequestId = "-";

using Clock = std::chrono::steady_clock;

std::int64_t nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// Whole milliseconds left until the deadline, clamped to 1..100 for one poll.
int pollSliceMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 1, 100));
}

// Milliseconds left until the deadline, rounded up: a wait of that long ends no sooner than it.
int msUntil(Clock::time_point deadline) {
    const long long us = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>((us + 999) / 1000, 0));
}

void closeFd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

std::atomic<unsigned long long> semaphoreCounter{0};

} // namespace

void logSandbox(const std::string& level, const std::string& message) {
    bridge::writeLogLine("engine.sandbox", level, message);
}

SandboxProcess::~SandboxProcess() {
    terminate();
    if (wakeSem_ != nullptr)
        ::sem_close(wakeSem_);
    removeSemaphoreName();
}

std::string SandboxProcess::createWakeSemaphore() {
    const std::string name = wakeSemaphoreName(static_cast<long>(::getpid()), ++semaphoreCounter);
    ::sem_unlink(name.c_str());
    sem_t* sem = ::sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 0);
    if (sem == SEM_FAILED) {
        semName_.clear();
        return {};
    }
    wakeSem_ = sem;
    semName_ = name;
    semUnlinked_.store(false, std::memory_order_relaxed);
    return name;
}

bool SandboxProcess::spawn(const std::string& exe, const std::vector<std::string>& args) {
    // Close-on-exec from the start, so no other host started meanwhile inherits
    // these ends (an inherited write end would keep this host's input open).
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
        return false;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return false;
    }
    // Standard error stays the engine's, so the host's log lines reach it.
    const pid_t child = startChildProcess(exe, args, ChildStreams{in[0], out[1]});
    ::close(in[0]);
    ::close(out[1]);
    if (child < 0) {
        ::close(in[1]);
        ::close(out[0]);
        return false;
    }
    // Writes never block: a host that stops reading costs a request at most its time-out.
    ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
    stdinFd_ = in[1];
    stdoutFd_ = out[0];
    pid_ = child;
    return true;
}

bool SandboxProcess::reapLocked(bool blocking) const {
    if (exited_.load(std::memory_order_acquire))
        return true;
    int status = 0;
    pid_t r;
    do
        r = ::waitpid(pid_, &status, blocking ? 0 : WNOHANG);
    while (r < 0 && errno == EINTR);
    // ECHILD: nothing left to wait for, so the process has ended (and is not ours to signal).
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
        exited_.store(true, std::memory_order_release);
        return true;
    }
    return false;
}

bool SandboxProcess::alive() const {
    if (pid_ < 0 || exited() || pipesClosed_.load(std::memory_order_acquire))
        return false;
    const std::int64_t now = nowUs();
    std::lock_guard<std::mutex> lock(reapMutex_);
    const std::int64_t checked = aliveCheckedAtUs_.load(std::memory_order_relaxed);
    if (checked >= 0 && now - checked <= 499'999)
        return aliveCached_;
    aliveCached_ = !reapLocked(false);
    aliveCheckedAtUs_.store(now, std::memory_order_relaxed);
    return aliveCached_;
}

void SandboxProcess::reapEnding() {
    pipesClosed_.store(true, std::memory_order_release);
    // Its threads are on their way out: reaped within moments, after which
    // every check, the audio path's included, sees it ended.
    std::lock_guard<std::mutex> lock(reapMutex_);
    const auto until = Clock::now() + std::chrono::seconds(1);
    while (pid_ > 0 && !reapLocked(false) && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void SandboxProcess::killLocked() {
    std::lock_guard<std::mutex> lock(reapMutex_);
    if (pid_ < 0 || reapLocked(false))
        return;
    ::kill(pid_, SIGKILL);
    reapLocked(true);
}

void SandboxProcess::closePipesLocked() {
    closeFd(stdinFd_);
    closeFd(stdoutFd_);
}

void SandboxProcess::removeSemaphoreName() {
    if (!semUnlinked_.exchange(true, std::memory_order_relaxed) && !semName_.empty())
        ::sem_unlink(semName_.c_str());
}

SandboxProcess::Sent SandboxProcess::sendLocked(const std::string& id, const std::string& method,
                                                const json& params, int timeoutMs) {
    if (stdinFd_ < 0)
        return Sent::failed;
    stoppedLooks_ = 0;
    nextStoppedLook_ = Clock::now() + std::chrono::milliseconds(kStoppedLookMs);
    const json envelope = {{"v", 1}, {"id", id}, {"kind", "req"}, {"method", method}, {"params", params}};
    outbox_.append(bridge::encodeFrame(bridge::dumpCompact(envelope)));
    bool broken = false;
    if (flushLocked(Clock::now() + std::chrono::milliseconds(timeoutMs), broken))
        return Sent::written;
    if (broken)
        return Sent::failed;
    // Kept whole, in order: the host's own thread writes the rest as its input takes it.
    startFlusherLocked();
    return Sent::queued;
}

bool SandboxProcess::flushLocked(Clock::time_point deadline, bool& broken) {
    broken = false;
    for (;;) {
        switch (outbox_.writeSome(stdinFd_)) {
        case HostOutbox::Write::done:
            return true;
        case HostOutbox::Write::broken:
            // Nothing reads the host's input any more (a dead host gives EPIPE).
            broken = true;
            outbox_.clear();
            forgetLiveness();
            if (stdinFd_ >= 0)
                reapEnding();
            return false;
        case HostOutbox::Write::blocked:
            break;
        }
        if (stopped() || Clock::now() >= deadline || stoppedTooLongLocked())
            return false;
        pollfd p{stdinFd_, POLLOUT, 0};
        ::poll(&p, 1, std::min(pollSliceMs(deadline), kStoppedLookMs));
    }
}

bool SandboxProcess::flushRound() {
    std::unique_lock<TimedMutex> lock(requestMutex_, std::chrono::milliseconds(kFlushRoundMs));
    if (!lock.owns_lock())
        return true; // a request is under way, and writes what waits itself
    if (stdinFd_ < 0 || exited() || pipesClosed_.load(std::memory_order_acquire)) {
        outbox_.clear();
        outbox_.flusherDone();
        return false;
    }
    if (!stillStoppedLocked()) {
        bool broken = false;
        flushLocked(Clock::now() + std::chrono::milliseconds(kFlushRoundMs), broken);
        if (!broken && !outbox_.hasUnsent() && outbox_.expectsAnswers() && !stopped()) {
            // The answers owed come in their turn; an id no request carries takes none of them for itself.
            bool pipeBroken = false;
            awaitLocked(kNoRequestId, kFlushRoundMs, pipeBroken);
        }
    }
    if (outbox_.outstanding())
        return true;
    outbox_.flusherDone();
    return false;
}

void SandboxProcess::startFlusherLocked() {
    outbox_.runFlusher([this] { return flushRound(); }, std::chrono::milliseconds(kFlushRoundMs));
}

std::optional<json> SandboxProcess::takeMatching(const std::string& id) {
    while (auto payload = decoder_.next()) {
        // The host answers only after it has opened the semaphore at its start.
        removeSemaphoreName();
        bool tooDeep = false;
        json value = bridge::parseBounded(*payload, tooDeep);
        if (!value.is_object())
            continue;
        const auto found = value.find("id");
        if (found == value.end() || !found->is_string())
            continue;
        const std::string& answered = found->get_ref<const std::string&>();
        if (answered == id)
            return value;
        if (outbox_.expecting(answered)) {
            const HostAnswer checked(value);
            outbox_.noteAnswer(answered, checked.ok(), checked.errorMessage(""));
        } else if (outbox_.keeping(answered)) {
            outbox_.keep(answered, std::move(value));
        }
    }
    return std::nullopt;
}

std::optional<json> SandboxProcess::awaitLocked(const std::string& id, int timeoutMs, bool& pipeBroken) {
    pipeBroken = false;
    if (auto answer = takeMatching(id))
        return answer;
    if (stdoutFd_ < 0) {
        pipeBroken = true;
        return std::nullopt;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::uint8_t buffer[4096];
    while (Clock::now() < deadline) {
        // Frames still queued are written as the host's input takes them.
        const bool writing = outbox_.hasUnsent() && stdinFd_ >= 0;
        pollfd p[2] = {{stdoutFd_, POLLIN, 0}, {stdinFd_, POLLOUT, 0}};
        const int ready = ::poll(p, writing ? 2 : 1, std::min(pollSliceMs(deadline), kStoppedLookMs));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            pipeBroken = true;
            return std::nullopt;
        }
        if (writing && p[1].revents != 0) {
            bool broken = false;
            flushLocked(Clock::now(), broken);
            if (broken) {
                pipeBroken = true;
                return std::nullopt;
            }
        }
        if (p[0].revents == 0) {
            if (stoppedTooLongLocked())
                return std::nullopt;
            continue;
        }
        stoppedLooks_ = 0; // it writes, so it runs
        ssize_t n;
        do
            n = ::read(stdoutFd_, buffer, sizeof buffer);
        while (n < 0 && errno == EINTR);
        if (n <= 0) {
            pipeBroken = true;
            if (n == 0)
                reapEnding(); // the host's output has ended
            forgetLiveness();
            return std::nullopt;
        }
        if (decoder_.feed(buffer, static_cast<std::size_t>(n))) {
            pipeBroken = true;
            return std::nullopt;
        }
        if (auto answer = takeMatching(id))
            return answer;
    }
    return std::nullopt;
}

bool SandboxProcess::systemShowsStopped() const {
    // Under the reaper's lock: a reaped host's id may already name another process.
    std::lock_guard<std::mutex> lock(reapMutex_);
    return pid_ > 0 && !exited() && processRunState(pid_) == ProcessRunState::stopped;
}

bool SandboxProcess::stillStoppedLocked() {
    if (!stopped())
        return false;
    if (systemShowsStopped())
        return true;
    stopped_.store(false, std::memory_order_release);
    logSandbox("info", "Plugin host " + std::to_string(pid_) + " runs again; its requests are waited for again");
    return false;
}

bool SandboxProcess::stoppedTooLongLocked() {
    const auto now = Clock::now();
    if (now < nextStoppedLook_)
        return false;
    nextStoppedLook_ = now + std::chrono::milliseconds(kStoppedLookMs);
    if (!systemShowsStopped()) {
        stoppedLooks_ = 0;
        return false;
    }
    if (++stoppedLooks_ < kStoppedLooksToGiveUp)
        return false;
    if (!stopped_.exchange(true, std::memory_order_acq_rel))
        logSandbox("warn", "Plugin host " + std::to_string(pid_) +
                               " is stopped (a signal or a debugger); its requests are not waited for until it runs again");
    return true;
}

std::optional<json> SandboxProcess::request(const std::string& method, const json& params, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<TimedMutex> lock(requestMutex_, std::chrono::milliseconds(timeoutMs));
    if (!lock.owns_lock() || stdinFd_ < 0 || exited())
        return std::nullopt;
    const std::string id = nextId();
    // A host still stopped would answer a read only once resumed, when the
    // answer is of no use: nothing is sent, nothing waited for.
    if (stillStoppedLocked())
        return std::nullopt;
    if (sendLocked(id, method, params, timeoutMs) == Sent::failed)
        return std::nullopt;
    bool pipeBroken = false;
    return awaitLocked(id, std::max(msUntil(deadline), 1), pipeBroken);
}

std::optional<json> SandboxProcess::deliver(const std::string& method, const json& params, int timeoutMs,
                                            bool& queued, int lockWaitMs) {
    queued = false;
    // The time-out bounds the lock, the write and the answer together, unless
    // the lock had a wait of its own: then the write and the answer have it in full.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<TimedMutex> lock(requestMutex_, std::defer_lock);
    if (lockWaitMs > timeoutMs) {
        if (!lockWhileAlive(lock, timeoutMs, lockWaitMs))
            return std::nullopt;
        deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    } else if (!lock.try_lock_for(std::chrono::milliseconds(timeoutMs))) {
        return std::nullopt;
    }
    if (stdinFd_ < 0 || exited())
        return std::nullopt;
    const bool stoppedHost = stillStoppedLocked();
    const std::string id = nextId();
    if (sendLocked(id, method, params, stoppedHost ? 0 : timeoutMs) == Sent::failed)
        return std::nullopt;
    if (!stoppedHost) {
        bool pipeBroken = false;
        if (auto answer = awaitLocked(id, std::max(msUntil(deadline), 1), pipeBroken))
            return answer;
        if (pipeBroken)
            return std::nullopt;
    }
    // With the host or on its way: acted on in its turn, its answer taken when it comes.
    outbox_.expectAnswer(id, method);
    startFlusherLocked();
    queued = true;
    return std::nullopt;
}

void SandboxProcess::giveUpLongWaitsWhen(const std::atomic<bool>* flag, StoppedHost stopped) {
    longWaitGiveUp = flag;
    longWaitThroughStops = stopped == StoppedHost::waitUntilResumed;
}

namespace {
bool givingUpLongWaits() { return longWaitGiveUp != nullptr && longWaitGiveUp->load(); }
} // namespace

bool SandboxProcess::lockWhileAlive(std::unique_lock<TimedMutex>& lock, int stepMs, int totalMs) {
    const int step = longWaitGiveUp != nullptr ? std::min(stepMs, kGiveUpStepMs) : stepMs;
    long long waited = 0;
    while (!lock.try_lock_for(std::chrono::milliseconds(step))) {
        waited += step;
        if (waited >= totalMs || givingUpLongWaits() || !alive())
            return false;
    }
    return true;
}

bool SandboxProcess::waitUntilResumed(std::unique_lock<TimedMutex>& lock, const std::string& id, int& usedMs,
                                      int totalMs) {
    outbox_.keepAnswer(id);
    lock.unlock();
    bool resumed = false;
    for (;;) {
        if (givingUpLongWaits() || !alive() || usedMs >= totalMs)
            break;
        if (!systemShowsStopped()) {
            resumed = lockWhileAlive(lock, kGiveUpStepMs, totalMs - usedMs);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kStoppedLookMs));
        usedMs += kStoppedLookMs;
    }
    if (resumed) {
        stillStoppedLocked(); // the mark goes, and the other requests are waited for again
        return true;
    }
    // Given up: an answer that still comes is dropped. The lock is only
    // tried, so a stopping engine is not held by another request's wait.
    if (lock.owns_lock() || lock.try_lock())
        outbox_.forgetKept(id);
    if (lock.owns_lock())
        lock.unlock();
    return false;
}

std::optional<json> SandboxProcess::requestWhileAlive(const std::string& method, const json& params, int sliceMs,
                                                      int totalMs) {
    // A thread that can be told to stop waits in short steps and looks at its flag between them.
    const int step = longWaitGiveUp != nullptr ? std::min(sliceMs, kGiveUpStepMs) : sliceMs;
    std::unique_lock<TimedMutex> lock(requestMutex_, std::defer_lock);
    if (!lockWhileAlive(lock, sliceMs, totalMs))
        return std::nullopt;
    if (stdinFd_ < 0 || exited() || givingUpLongWaits())
        return std::nullopt;
    // To a host still stopped the request goes in its turn, not waited for
    // (unless the thread waits through stops).
    const bool stoppedHost = stillStoppedLocked();
    const std::string id = nextId();
    if (sendLocked(id, method, params, stoppedHost ? 0 : sliceMs) == Sent::failed)
        return std::nullopt;
    if (stoppedHost && !longWaitThroughStops)
        return std::nullopt;

    // An answer that comes after a wait was given up is dropped by its id.
    bool pipeBroken = false;
    bool toldBusy = false;
    int used = 0;
    while (used < totalMs) {
        if (stopped() && longWaitThroughStops) {
            if (!waitUntilResumed(lock, id, used, totalMs))
                return std::nullopt;
            if (auto kept = outbox_.takeKept(id))
                return kept;
            outbox_.forgetKept(id); // read from here on
            continue;
        }
        const int wait = std::min(step, totalMs - used);
        if (auto answer = awaitLocked(id, wait, pipeBroken))
            return answer;
        used += wait;
        if (pipeBroken || givingUpLongWaits() || !alive())
            return std::nullopt;
        if (stopped() && !longWaitThroughStops)
            return std::nullopt;
        if (!toldBusy && used >= sliceMs && used < totalMs) {
            logSandbox("info", "Plugin host is still busy with " + method + " \u2014 waiting");
            toldBusy = true;
        }
    }
    return std::nullopt;
}

void SandboxProcess::terminate() {
    outbox_.stopFlusher(); // its rounds take the request lock
    {
        std::lock_guard<TimedMutex> lock(requestMutex_);
        closePipesLocked();
        outbox_.clear();
    }
    if (pid_ < 0 || exited()) {
        removeSemaphoreName();
        return;
    }
    // A host whose input closed ends within a few milliseconds: looked for
    // every millisecond at first, then every 10, about half a second in all.
    bool ended = false;
    for (int check = 0; check < 70 && !ended; ++check) {
        {
            std::lock_guard<std::mutex> lock(reapMutex_);
            ended = reapLocked(false);
        }
        if (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(check < 20 ? 1 : 10));
    }
    if (!ended)
        killLocked();
    removeSemaphoreName();
}

} // namespace quenlar::engine
