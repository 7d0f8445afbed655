#include "engine/plugin_sandbox/RunningHostTake.h"

#include "engine/plugin_sandbox/HostAnswer.h"

namespace quenlar::engine {
namespace {

// A running host answers a ping in microseconds; a busy machine may take a
// while to schedule it. A stopped one is given up sooner (SandboxProcess).
constexpr int kPingMs = 5000;

bool answers(SandboxProcess& host) {
    return HostAnswer(host.request("plug.ping", json::object(), kPingMs)).ok();
}

} // namespace

std::shared_ptr<SandboxProcess> takeRunningOfflineHost(HostRegistry& registry, const std::string& groupKey,
                                                       const std::string& hostPath, const std::string& codeKey) {
    for (;;) {
        bool reused = false;
        std::shared_ptr<SandboxProcess> host = registry.acquire(groupKey, hostPath, true, &reused, codeKey);
        // A host started now has had no time to be lost; its load tells the rest.
        if (!host || !reused || answers(*host))
            return host;
        // Every warm host tried leaves the warm list: this ends.
        logSandbox("warn", "A warm plugin host did not answer (ended or stopped); taking another for " +
                               (codeKey.empty() ? groupKey : codeKey));
        host->kill();
        registry.release(groupKey, std::move(host));
    }
}

} // namespace quenlar::engine
