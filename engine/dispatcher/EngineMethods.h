#pragma once
// The "engine." methods: the hello handshake, ping, echo and shutdown, one row
// each over the control plane's state. Main thread.

#include "engine/command/ServiceCommand.h"

namespace quenlar::engine {

inline constexpr const char* kEngineVersion = "0.2.0";
inline constexpr int kProtocolVersion = 1;

// What the control plane remembers between requests.
struct ControlPlane {
    bool helloDone = false; // every method but "engine.hello" is refused before
};

ServiceTable<ControlPlane> engineMethods();

} // namespace quenlar::engine
