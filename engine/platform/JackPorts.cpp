// JACK graph look-ups through a client of the engine's own, closed before each call returns.
#include "engine/platform/JackPorts.h"

#include <jack/jack.h>

#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <string>

namespace quenlar::engine::jack_ports {
namespace {

struct ClientCloser {
    void operator()(jack_client_t* client) const { jack_client_close(client); }
};
using Client = std::unique_ptr<jack_client_t, ClientCloser>;

struct PortListFree {
    void operator()(const char** ports) const { jack_free(static_cast<void*>(ports)); }
};
using PortList = std::unique_ptr<const char*, PortListFree>;

Client openOwnClient() {
    jack_status_t status{};
    return Client(jack_client_open("quenlar-port-check", JackNoStartServer, &status));
}

// "JUCEJack", or "JUCEJack-" and digits.
bool isDeviceClient(const std::string& client) {
    const std::size_t n = std::strlen(kDeviceClientName);
    if (client.compare(0, n, kDeviceClientName) != 0)
        return false;
    if (client.size() == n)
        return true;
    if (client[n] != '-' || client.size() == n + 1)
        return false;
    for (std::size_t i = n + 1; i < client.size(); ++i)
        if (std::isdigit(static_cast<unsigned char>(client[i])) == 0)
            return false;
    return true;
}

} // namespace

std::vector<int> connectedDeviceInputs() {
    const Client client = openOwnClient();
    if (client == nullptr)
        return {};
    std::map<std::string, int> counts;
    const PortList ports(jack_get_ports(client.get(), nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput));
    for (const char** name = ports.get(); name != nullptr && *name != nullptr; ++name) {
        const std::string full = *name;
        const std::string owner = full.substr(0, full.find(':'));
        if (!isDeviceClient(owner))
            continue;
        int& count = counts[owner];
        jack_port_t* port = jack_port_by_name(client.get(), *name);
        const PortList sources(port != nullptr ? jack_port_get_all_connections(client.get(), port) : nullptr);
        if (sources != nullptr && sources.get()[0] != nullptr)
            ++count;
    }
    std::vector<int> out;
    for (const auto& [owner, count] : counts)
        out.push_back(count);
    return out;
}

bool announceConnectionChange() {
    const Client client = openOwnClient();
    if (client == nullptr)
        return false;
    jack_port_t* out = jack_port_register(client.get(), "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    jack_port_t* in = jack_port_register(client.get(), "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    if (out == nullptr || in == nullptr || jack_activate(client.get()) != 0)
        return false;
    const bool connected = jack_connect(client.get(), jack_port_name(out), jack_port_name(in)) == 0;
    if (connected)
        jack_disconnect(client.get(), jack_port_name(out), jack_port_name(in));
    jack_deactivate(client.get());
    return connected;
}

} // namespace quenlar::engine::jack_ports
