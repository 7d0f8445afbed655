#pragma once
// Which plugin host process a sandboxed instance goes to. Instances of one
// group (one maker, by default) share a host until audio has run through it or
// it holds the instance cap; a host that died is never handed out again.
//
// Threads: plugin loader threads, the message thread, and whichever thread
// drops an instance. The registry's mutex is held across a spawn and the
// shutdown request; lock order: registry mutex, then a host's request mutex.

#include "engine/plugin_sandbox/SandboxProcess.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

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

class HostRegistry {
public:
    // The process's registry, whose cap is hostInstanceCap().
    static HostRegistry& instance();

    // A registry with its own cap (tests and the process registry).
    explicit HostRegistry(int instanceCap) : cap_(instanceCap) {}
    HostRegistry(const HostRegistry&) = delete;
    HostRegistry& operator=(const HostRegistry&) = delete;

    // A running host for the group, or null when none could be started.
    std::shared_ptr<SandboxProcess> acquire(const std::string& groupKey, const std::string& hostPath);
    // Gives up the caller's share (the pointer is empty afterwards). The group's
    // current host is asked to shut down when its last instance goes.
    void release(const std::string& groupKey, std::shared_ptr<SandboxProcess>&& process);

private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<SandboxProcess>> hosts_;
    int cap_;
};

} // namespace quenlar::engine
