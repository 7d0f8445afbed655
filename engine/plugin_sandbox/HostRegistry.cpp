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

HostRegistry& HostRegistry::instance() {
    static HostRegistry registry(hostInstanceCap());
    return registry;
}

std::shared_ptr<SandboxProcess> HostRegistry::acquire(const std::string& groupKey, const std::string& hostPath) {
    std::lock_guard<std::mutex> lock(mutex_);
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

void HostRegistry::release(const std::string& groupKey, std::shared_ptr<SandboxProcess>&& process) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<SandboxProcess> held = std::move(process);
    SandboxProcess* raw = held.get();
    held.reset(); // ends a replaced host right here when this was its last instance
    const auto found = hosts_.find(groupKey);
    if (raw == nullptr || found == hosts_.end() || found->second.get() != raw || found->second.use_count() != 1)
        return;
    found->second->request("plug.shutdown", json::object(), 1000);
    hosts_.erase(found);
}

} // namespace quenlar::engine
