#pragma once
// The engine's own look at the JACK graph, through a short-lived client of its
// own (each call opens and closes one: a few milliseconds). JUCE's JACK device
// keeps the inputs it found connected when the last port-connection
// notification reached it; on a busy server that notification can come before
// the connection shows, and the device then keeps too few inputs until the
// next one. Main thread.

#include <vector>

namespace quenlar::engine::jack_ports {

// The name JUCE gives its JACK client; the server appends "-01", "-02" ... to
// the clients of further engines on the same server.
inline constexpr const char* kDeviceClientName = "JUCEJack";

// For each client on the server named like a JUCE device client: how many of
// its input ports have a connection. Empty when libjack is missing or no
// server answers.
std::vector<int> connectedDeviceInputs();

// Connects two ports of a client of its own and disconnects them again, so
// every client on the server hears two port-connection notifications and reads
// its ports anew. False when libjack is missing, no server answers or the
// connection failed.
bool announceConnectionChange();

} // namespace quenlar::engine::jack_ports
