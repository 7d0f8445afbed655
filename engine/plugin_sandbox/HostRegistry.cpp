#include "engine/plugin_sandbox/HostRegistry.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace quenlar::engine {
namespace {

std::atomic<unsigned long long> groupCounter{0};

} // namespace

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
    static const WarmHostLimits limits{parseWarmHostCount(std::getenv("QUENLAR_PLUGIN_HOST_WARM")),
                                       std::chrono::seconds(
                                           parseWarmHostSeconds(std::getenv("QUENLAR_PLUGIN_HOST_WARM_SECONDS")))};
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
    warmChanged_.notify_all();
    released_.notify_all();
    // The releaser finishes what was queued (hosts are then not kept warm).
    if (releaser_.joinable())
        releaser_.join();
    if (reaper_.joinable())
        reaper_.join();
    endWarmHosts();
}

void HostRegistry::releaseLater(const std::string& groupKey, std::shared_ptr<SandboxProcess>&& process,
                                const std::string& instanceId, bool healthy) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.push_back({groupKey, std::move(process), instanceId, healthy});
        ++releasing_;
        if (!releaser_.joinable())
            releaser_ = std::thread([this] { releaseQueued(); });
    }
    released_.notify_all();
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
        const auto answer = job.process->request("plug.unload", {{"instanceId", job.instanceId}}, 2000);
        const bool unloaded = answer && answer->is_object() && answer->value("ok", false) == true;
        release(job.groupKey, std::move(job.process), job.healthy && unloaded);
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

std::shared_ptr<SandboxProcess> HostRegistry::acquire(const std::string& groupKey, const std::string& hostPath,
                                                      bool takeWarm, bool* reused) {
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
    // Hosts of the last job may still be on their way back: waited for a little.
    if (takeWarm && warmHosts_.empty() && releasing_ > 0 && warm_.count > 0)
        released_.wait_for(lock, std::chrono::seconds(2),
                           [&] { return !warmHosts_.empty() || releasing_ == 0 || stopping_; });
    // The warmest host first: the one that waited least.
    while (takeWarm && !warmHosts_.empty()) {
        std::shared_ptr<SandboxProcess> host = std::move(warmHosts_.back().process);
        warmHosts_.pop_back();
        host->forgetLiveness();
        if (!host->alive()) {
            died.push_back(std::move(host));
            continue;
        }
        host->instanceCount.store(1);
        hosts_[groupKey] = host;
        if (reused != nullptr)
            *reused = true;
        lock.unlock();
        return host;
    }
    auto host = std::make_shared<SandboxProcess>();
    std::vector<std::string> args{"--serve"};
    if (const std::string sem = host->createWakeSemaphore(); !sem.empty()) {
        args.push_back("--sem");
        args.push_back(sem);
    }
    if (!host->spawn(hostPath, args))
        return nullptr;
    host->instanceCount.store(1);
    hosts_[groupKey] = host;
    return host;
}

void HostRegistry::release(const std::string& groupKey, std::shared_ptr<SandboxProcess>&& process, bool keepWarm) {
    std::shared_ptr<SandboxProcess> evicted; // ended once the lock is given back
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::shared_ptr<SandboxProcess> held = std::move(process);
        SandboxProcess* raw = held.get();
        held.reset(); // ends a replaced host right here when this was its last instance
        const auto found = hosts_.find(groupKey);
        if (raw == nullptr || found == hosts_.end() || found->second.get() != raw || found->second.use_count() != 1)
            return;
        std::shared_ptr<SandboxProcess> host = std::move(found->second);
        hosts_.erase(found);
        host->forgetLiveness();
        if (!keepWarm || warm_.count <= 0 || stopping_ || !host->alive()) {
            host->request("plug.shutdown", json::object(), 1000);
            return;
        }
        if (static_cast<int>(warmHosts_.size()) >= warm_.count) {
            evicted = std::move(warmHosts_.front().process);
            warmHosts_.pop_front();
        }
        warmHosts_.push_back({std::move(host), std::chrono::steady_clock::now()});
        startReaperLocked();
    }
    warmChanged_.notify_all();
    released_.notify_all();
    shutDown(std::move(evicted));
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
    if (!reaper_.joinable())
        reaper_ = std::thread([this] { reapIdle(); });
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

} // namespace quenlar::engine
