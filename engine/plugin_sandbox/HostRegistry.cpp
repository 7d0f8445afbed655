#include "engine/plugin_sandbox/HostRegistry.h"

#include "engine/plugin_sandbox/HostAnswer.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

namespace quenlar::engine {
namespace {

std::atomic<unsigned long long> groupCounter{0};

// Plugin files a host keeps started at once (as the host's code hold does).
constexpr std::size_t kHeldCodes = 4;
// How long a host may take to start and make a plugin's first instance when readied.
constexpr int kReadySliceMs = 100;
constexpr int kReadyTotalMs = 60'000;

bool holds(const std::deque<std::string>& held, const std::string& codeKey) {
    return std::find(held.begin(), held.end(), codeKey) != held.end();
}

// The host's code hold: a file not yet held joins, the one held longest makes room.
void noteHeld(std::deque<std::string>& held, const std::string& codeKey) {
    if (codeKey.empty() || holds(held, codeKey))
        return;
    if (held.size() >= kHeldCodes)
        held.pop_front();
    held.push_back(codeKey);
}

// Starts a thread of the registry's into `slot`; a system that refuses one
// (no threads or memory left) is logged and the caller carries on without it.
template <typename Body>
bool startThread(std::thread& slot, const char* what, Body&& body) {
    try {
        slot = std::thread(std::forward<Body>(body));
        return true;
    } catch (const std::system_error& e) {
        logSandbox("warn", std::string("Could not start the plugin host registry's ") + what + " thread: " + e.what());
        return false;
    }
}

} // namespace

std::string pluginCodeKey(const json& description) {
    if (!description.is_object())
        return {};
    const auto found = description.find("fileOrIdentifier");
    return found != description.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string sandboxVendorKey(const json& description, const std::string& identifier) {
    std::string maker;
    if (description.is_object()) {
        const auto found = description.find("manufacturer");
        if (found != description.end() && found->is_string())
            maker = found->get<std::string>();
    }
    return maker.empty() ? "id:" + identifier : "mfr:" + maker;
}

std::string sandboxGroupKey(const json& description, const std::string& identifier, bool isolate) {
    const char* grouping = std::getenv("QUENLAR_PLUGIN_SANDBOX_GROUP");
    if (isolate || (grouping != nullptr && std::strcmp(grouping, "instance") == 0))
        return "instance:" + std::to_string(++groupCounter);
    return sandboxVendorKey(description, identifier);
}

int parseHostInstanceCap(const char* text) {
    if (text == nullptr || *text == '\0')
        return 64;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || value <= 0)
        return 64;
    return value > 256 ? 256 : static_cast<int>(value);
}

int hostInstanceCap() {
    static const int cap = parseHostInstanceCap(std::getenv("QUENLAR_PLUGIN_HOST_MAX_INSTANCES"));
    return cap;
}

int parseWarmHostCount(const char* text) {
    if (text == nullptr || *text == '\0')
        return 16;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || value < 0)
        return 16;
    return value > 64 ? 64 : static_cast<int>(value);
}

int parseWarmHostSeconds(const char* text) {
    if (text == nullptr || *text == '\0')
        return 300;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || value <= 0)
        return 300;
    return value > 86'400 ? 86'400 : static_cast<int>(value);
}

WarmHostLimits warmHostLimits() {
    static const WarmHostLimits limits{
        parseWarmHostCount(std::getenv("QUENLAR_PLUGIN_HOST_WARM")),
        std::chrono::seconds(parseWarmHostSeconds(std::getenv("QUENLAR_PLUGIN_HOST_WARM_SECONDS"))), true};
    return limits;
}

HostRegistry& HostRegistry::instance() {
    static HostRegistry registry(hostInstanceCap(), warmHostLimits());
    return registry;
}

HostRegistry::~HostRegistry() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    readierStop_.store(true);
    readyChanged_.notify_all();
    warmChanged_.notify_all();
    released_.notify_all();
    // The releaser finishes what was queued (hosts are then not kept warm).
    if (releaser_.joinable())
        releaser_.join();
    if (reaper_.joinable())
        reaper_.join();
    if (readier_.joinable())
        readier_.join();
    for (StepThread& step : stepThreads_)
        step.thread.join();
    endWarmHosts();
}

void HostRegistry::releaseLater(const std::string& groupKey, std::shared_ptr<SandboxProcess>&& process,
                                const std::string& instanceId, bool healthy, const std::string& codeKey) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (releaser_.joinable() || startThread(releaser_, "releaser", [this] { releaseQueued(); })) {
            pending_.push_back({groupKey, std::move(process), instanceId, healthy, codeKey});
            ++releasing_;
        }
    }
    released_.notify_all();
    if (!process)
        return;
    // No releaser: the caller unloads and gives the host back itself.
    bool queued = false;
    const auto answer = process->deliver("plug.unload", {{"instanceId", instanceId}}, 2000, queued);
    const bool unloaded = HostAnswer(answer).ok();
    release(groupKey, std::move(process), healthy && unloaded, codeKey);
}

void HostRegistry::releaseQueued() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (pending_.empty()) {
            if (stopping_)
                return;
            released_.wait(lock);
            continue;
        }
        PendingRelease job = std::move(pending_.front());
        pending_.pop_front();
        lock.unlock();
        if (job.instanceId.empty()) {
            // A warm host no live instance could use: only ended.
            shutDown(std::move(job.process));
            lock.lock();
            continue;
        }
        // A host held stopped unloads the instance once resumed (and is kept warm by nobody).
        bool queued = false;
        const auto answer = job.process->deliver("plug.unload", {{"instanceId", job.instanceId}}, 2000, queued);
        const bool unloaded = HostAnswer(answer).ok();
        release(job.groupKey, std::move(job.process), job.healthy && unloaded, job.codeKey);
        lock.lock();
        --releasing_;
        released_.notify_all();
    }
}

void HostRegistry::shutDown(std::shared_ptr<SandboxProcess>&& host) {
    if (!host)
        return;
    if (host->alive())
        host->request("plug.shutdown", json::object(), 1000);
    host.reset(); // the last reference: the host is ended and reaped
}

std::shared_ptr<SandboxProcess> HostRegistry::startHost(const std::string& hostPath, bool offline) {
    auto host = std::make_shared<SandboxProcess>();
    std::vector<std::string> args{"--serve"};
    if (offline)
        args.push_back("--offline");
    if (const std::string sem = host->createWakeSemaphore(); !sem.empty()) {
        args.push_back("--sem");
        args.push_back(sem);
    }
    if (!host->spawn(hostPath, args))
        return nullptr;
    return host;
}

std::shared_ptr<SandboxProcess> HostRegistry::acquire(const std::string& groupKey, const std::string& hostPath,
                                                      bool takeWarm, bool* reused, const std::string& codeKey) {
    if (reused != nullptr)
        *reused = false;
    std::deque<std::shared_ptr<SandboxProcess>> died; // ended outside the lock
    std::unique_lock<std::mutex> lock(mutex_);
    if (auto found = hosts_.find(groupKey); found != hosts_.end()) {
        SandboxProcess& host = *found->second;
        host.forgetLiveness();
        if (host.alive() && !host.audioStarted() && host.instanceCount.load() < cap_) {
            ++host.instanceCount;
            return found->second;
        }
        // Closed to new instances; it serves the ones it has for as long as they hold it.
        hosts_.erase(found);
    }
    // Hosts of the last job on their way back are waited for a little; hosts
    // being readied longer, since a host started now would be ready no sooner.
    if (takeWarm && warmHosts_.empty() && (releasing_ > 0 || readying_ > 0) && warm_.count > 0)
        released_.wait_for(lock, readying_ > 0 ? std::chrono::seconds(10) : std::chrono::seconds(2), [&] {
            return !warmHosts_.empty() || (releasing_ == 0 && readying_ == 0) || stopping_;
        });
    while (takeWarm && !warmHosts_.empty()) {
        // A host holding the plugin's code and as little else as can be; else
        // the warmest host (the one that waited least).
        auto pick = std::prev(warmHosts_.end());
        for (auto it = warmHosts_.begin(); it != warmHosts_.end(); ++it)
            if (!codeKey.empty() && holds(it->held, codeKey) &&
                (!holds(pick->held, codeKey) || it->held.size() <= pick->held.size()))
                pick = it;
        std::shared_ptr<SandboxProcess> host = std::move(pick->process);
        std::deque<std::string> held = std::move(pick->held);
        warmHosts_.erase(pick);
        host->forgetLiveness();
        if (!host->alive()) {
            died.push_back(std::move(host));
            continue;
        }
        host->instanceCount.store(1);
        hosts_[groupKey] = host;
        heldWhileOut_[host.get()] = std::move(held);
        if (reused != nullptr)
            *reused = true;
        lock.unlock();
        return host;
    }
    auto host = startHost(hostPath, takeWarm);
    if (!host)
        return nullptr;
    host->instanceCount.store(1);
    hosts_[groupKey] = host;
    return host;
}

void HostRegistry::release(const std::string& groupKey, std::shared_ptr<SandboxProcess>&& process, bool keepWarm,
                           const std::string& codeKey) {
    // The caller's share, dropped once the lock is given back: a replaced host
    // whose last instance this was ends then, not under the lock.
    std::shared_ptr<SandboxProcess> dropped = std::move(process);
    std::shared_ptr<SandboxProcess> evicted; // ended once the lock is given back
    std::shared_ptr<SandboxProcess> last;     // the group's host whose last instance went: shut down likewise
    {
        std::lock_guard<std::mutex> lock(mutex_);
        SandboxProcess* raw = dropped.get();
        // The codes an offline host held when it was taken (an offline host has one instance only).
        std::deque<std::string> codes;
        if (const auto out = heldWhileOut_.find(raw); out != heldWhileOut_.end()) {
            codes = std::move(out->second);
            heldWhileOut_.erase(out);
        }
        const auto found = hosts_.find(groupKey);
        // Held by the map and the caller's share alone: this was its last instance.
        if (raw == nullptr || found == hosts_.end() || found->second.get() != raw || found->second.use_count() != 2)
            return;
        std::shared_ptr<SandboxProcess> host = std::move(found->second);
        hosts_.erase(found);
        host->forgetLiveness();
        if (!keepWarm || wantedWarmLocked() <= 0 || stopping_ || !host->alive()) {
            last = std::move(host);
        } else {
            if (static_cast<int>(warmHosts_.size()) >= wantedWarmLocked()) {
                evicted = std::move(warmHosts_.front().process);
                warmHosts_.pop_front();
            }
            noteHeld(codes, codeKey);
            warmHosts_.push_back({std::move(host), std::chrono::steady_clock::now(), std::move(codes)});
            startReaperLocked();
        }
    }
    dropped.reset();
    warmChanged_.notify_all();
    released_.notify_all();
    shutDown(std::move(evicted));
    shutDown(std::move(last));
}

std::size_t HostRegistry::warmCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return warmHosts_.size();
}

void HostRegistry::endWarmHosts() {
    std::deque<WarmHost> ending;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ending.swap(warmHosts_);
    }
    for (WarmHost& host : ending)
        shutDown(std::move(host.process));
}

void HostRegistry::startReaperLocked() {
    // Without a reaper, warm hosts wait until they are taken or the registry ends.
    if (!reaper_.joinable())
        startThread(reaper_, "idle reaper", [this] { reapIdle(); });
}

void HostRegistry::reapIdle() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (warmHosts_.empty()) {
            warmChanged_.wait(lock);
            continue;
        }
        // The oldest is at the front: it is the next to expire.
        const auto expires = warmHosts_.front().since + warm_.idleFor;
        if (std::chrono::steady_clock::now() < expires) {
            warmChanged_.wait_until(lock, expires);
            continue;
        }
        std::shared_ptr<SandboxProcess> expired = std::move(warmHosts_.front().process);
        warmHosts_.pop_front();
        lock.unlock();
        shutDown(std::move(expired));
        lock.lock();
    }
}

void HostRegistry::noteLive(const json& description, const std::string& hostPath) {
    const std::string key = pluginCodeKey(description);
    if (key.empty() || hostPath.empty())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        LivePlugin& plugin = live_[key];
        ++plugin.count;
        plugin.description = description;
        ++liveCount_;
        readyHostPath_ = hostPath;
        if (warm_.count <= 0 || stopping_)
            return;
        // Without a readier, renders start their hosts themselves.
        if (readier_.joinable() || startThread(readier_, "readier", [this] { readyHosts(); }))
            readyAsked_ = true;
    }
    readyChanged_.notify_all();
}

void HostRegistry::forgetLive(const std::string& key) {
    std::deque<WarmHost> ending;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = live_.find(key);
        if (found == live_.end())
            return;
        if (--found->second.count <= 0)
            live_.erase(found);
        --liveCount_;
        ending = trimWarmLocked();
        // Ended on the releaser: the caller may hold the engine's lock ("session.clear").
        if (!ending.empty() && (releaser_.joinable() || startThread(releaser_, "releaser", [this] { releaseQueued(); }))) {
            for (WarmHost& host : ending)
                pending_.push_back({{}, std::move(host.process), {}, false, {}});
            ending.clear();
        }
    }
    released_.notify_all();
    for (WarmHost& host : ending)
        shutDown(std::move(host.process));
}

void HostRegistry::waitReady() {
    std::unique_lock<std::mutex> lock(mutex_);
    readyChanged_.wait(lock, [&] { return (!readyAsked_ && readying_ == 0) || stopping_; });
}

int HostRegistry::wantedWarmLocked() const { return warm_.forLive ? std::min(liveCount_, warm_.count) : warm_.count; }

std::deque<HostRegistry::WarmHost> HostRegistry::trimWarmLocked() {
    std::deque<WarmHost> ending;
    while (static_cast<int>(warmHosts_.size()) > wantedWarmLocked()) {
        // A host holding no live plugin's code goes first, else the oldest.
        auto victim = warmHosts_.begin();
        for (auto it = warmHosts_.begin(); it != warmHosts_.end(); ++it)
            if (std::none_of(it->held.begin(), it->held.end(), [&](const std::string& k) { return live_.count(k); })) {
                victim = it;
                break;
            }
        ending.push_back(std::move(*victim));
        warmHosts_.erase(victim);
    }
    return ending;
}

std::vector<HostRegistry::ReadyStep> HostRegistry::planReadyLocked() {
    // How many warm hosts each live plugin should find: one per live
    // instance, shared out in turn while the warm count allows.
    std::map<std::string, int> want;
    for (int left = wantedWarmLocked(), given = 1; left > 0 && given > 0;) {
        given = 0;
        for (const auto& [key, plugin] : live_)
            if (left > 0 && !cannotHold_.count(key) && want[key] < plugin.count) {
                ++want[key];
                --left;
                ++given;
            }
    }
    // Each warm host serves one plugin whose code it holds; what is left
    // wanting takes a host that serves none, or a new one.
    for (const std::string& key : readyingCodes_)
        if (const auto w = want.find(key); w != want.end() && w->second > 0)
            --w->second;
    std::vector<bool> serving(warmHosts_.size(), false);
    for (std::size_t i = 0; i < warmHosts_.size(); ++i)
        for (const std::string& key : warmHosts_[i].held)
            if (const auto w = want.find(key); w != want.end() && w->second > 0) {
                --w->second;
                serving[i] = true;
                break;
            }
    std::vector<ReadyStep> steps;
    int hosts = static_cast<int>(warmHosts_.size()) + readying_;
    std::size_t spare = 0;
    for (auto& [key, count] : want)
        for (; count > 0; --count) {
            while (spare < serving.size() && serving[spare])
                ++spare;
            ReadyStep step{nullptr, {}, key, live_[key].description};
            if (spare < serving.size()) {
                serving[spare] = true;
                step.host = warmHosts_[spare].process;
            } else if (hosts < wantedWarmLocked()) {
                ++hosts;
            } else {
                continue;
            }
            steps.push_back(std::move(step));
        }
    // The spare hosts chosen leave the warm list while they are readied.
    for (ReadyStep& step : steps)
        if (step.host)
            for (auto it = warmHosts_.begin(); it != warmHosts_.end(); ++it)
                if (it->process == step.host) {
                    step.held = std::move(it->held);
                    warmHosts_.erase(it);
                    break;
                }
    return steps;
}

void HostRegistry::readyHosts() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // Threads of steps that are over are joined.
        for (auto it = stepThreads_.begin(); it != stepThreads_.end();)
            if (it->done->load()) {
                it->thread.join();
                it = stepThreads_.erase(it);
            } else {
                ++it;
            }
        if (stopping_)
            return;
        if (!readyAsked_) {
            readyChanged_.notify_all();
            readyChanged_.wait(lock);
            continue;
        }
        readyAsked_ = false;
        std::vector<ReadyStep> steps = planReadyLocked();
        if (steps.empty())
            continue;
        const std::string hostPath = readyHostPath_;
        readying_ += static_cast<int>(steps.size());
        for (const ReadyStep& step : steps)
            readyingCodes_.insert(step.codeKey);
        lock.unlock();
        // Every new host starts before the first is asked anything: their start-ups overlap.
        for (ReadyStep& step : steps)
            if (!step.host)
                step.host = startHost(hostPath, true);
        std::deque<StepThread> started;
        for (ReadyStep& step : steps) {
            auto done = std::make_shared<std::atomic<bool>>(false);
            // The step's own copy: a thread that cannot start leaves it to be finished here.
            auto shared = std::make_shared<ReadyStep>(std::move(step));
            StepThread thread{{}, done};
            if (!startThread(thread.thread, "readying step", [this, done, shared] {
                    finishReadyStep(std::move(*shared));
                    done->store(true);
                    readyChanged_.notify_all();
                })) {
                finishReadyStep(std::move(*shared));
                continue;
            }
            started.push_back(std::move(thread));
        }
        lock.lock();
        for (StepThread& step : started)
            stepThreads_.push_back(std::move(step));
    }
}

void HostRegistry::finishReadyStep(ReadyStep step) {
    // A stopping registry does not wait for a plugin that takes its time.
    SandboxProcess::giveUpLongWaitsWhen(&readierStop_);
    bool failed = false;
    if (step.host) {
        const auto answer = step.host->requestWhileAlive("plug.holdCode", {{"description", step.description}},
                                                         kReadySliceMs, kReadyTotalMs);
        if (HostAnswer(answer).ok()) {
            noteHeld(step.held, step.codeKey);
        } else {
            // A plugin that cannot be readied is not tried again: its instances start as before.
            failed = true;
            if (!readierStop_.load())
                logSandbox("warn", "A plugin host could not be readied for " + step.codeKey);
            if (!answer && step.host->alive())
                step.host->kill();
        }
    }
    std::shared_ptr<SandboxProcess> ending;
    std::deque<WarmHost> trimmed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --readying_;
        if (const auto it = readyingCodes_.find(step.codeKey); it != readyingCodes_.end())
            readyingCodes_.erase(it);
        if (failed)
            cannotHold_.insert(step.codeKey);
        if (step.host) {
            step.host->forgetLiveness();
            if (stopping_ || !step.host->alive()) {
                ending = std::move(step.host);
            } else {
                warmHosts_.push_back({std::move(step.host), std::chrono::steady_clock::now(), std::move(step.held)});
                startReaperLocked();
            }
        }
        trimmed = trimWarmLocked();
    }
    warmChanged_.notify_all();
    released_.notify_all();
    ending.reset();
    for (WarmHost& host : trimmed)
        shutDown(std::move(host.process));
}

} // namespace quenlar::engine
