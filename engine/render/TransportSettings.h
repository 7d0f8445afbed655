#pragma once
// The transport's settings that graph builds read: solo mode, the automation
// write switch and the per-owner automation modes. Changed by the transport
// commands and the project reader; everything here is guarded by the core mutex.

#include <cstdint>
#include <map>
#include <string>

namespace quenlar::engine {

// automationModes: an owner's mode; an owner without an entry reads.
inline constexpr int kAutomationModeWrite = 1;
inline constexpr int kAutomationModeOff = 2;

struct TransportSettings {
    std::string soloMode = "sip"; // "sip", "afl" or "pfl"
    bool automationWrite = false;
    std::map<std::string, int> automationModes; // owner id -> mode
};

} // namespace quenlar::engine
