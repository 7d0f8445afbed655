#pragma once
// An offline instance's host that is known to run before the plugin's load
// begins. A warm host waited unwatched, so it may have died or been stopped
// since it was last seen: one that does not answer a ping (within a second
// or so for a stopped one, at once for a dead one) is ended and another
// taken, or a fresh one started. So only a failure of the plugin itself, in
// its load or later, fails the job that wanted it.
//
// Threads: whichever makes offline instances (render threads, the message thread).

#include "engine/plugin_sandbox/HostRegistry.h"

#include <memory>
#include <string>

namespace quenlar::engine {

std::shared_ptr<SandboxProcess> takeRunningOfflineHost(HostRegistry& registry, const std::string& groupKey,
                                                       const std::string& hostPath, const std::string& codeKey);

} // namespace quenlar::engine
