// JACK graph look-ups through a client of the engine's own, closed before each
// call returns. libjack is opened at run time, as JUCE opens it, so an engine on
// a system without JACK starts and runs as before.
#include "engine/platform/JackPorts.h"

#include <jack/jack.h>

#include <cctype>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <memory>
#include <string>

namespace quenlar::engine::jack_ports {
namespace {

// The few libjack functions used here; null members when the library is missing.
struct JackApi {
    // Each pointer takes its type from the declaration in jack/jack.h, so a resolved symbol is
    // called with the header's signature.
    decltype(&::jack_client_open) clientOpen = nullptr;
    decltype(&::jack_client_close) clientClose = nullptr;
    decltype(&::jack_get_ports) getPorts = nullptr;
    decltype(&::jack_free) free = nullptr;
    decltype(&::jack_port_by_name) portByName = nullptr;
    decltype(&::jack_port_get_all_connections) allConnections = nullptr;
    decltype(&::jack_port_register) portRegister = nullptr;
    decltype(&::jack_port_name) portName = nullptr;
    decltype(&::jack_activate) activate = nullptr;
    decltype(&::jack_deactivate) deactivate = nullptr;
    decltype(&::jack_connect) connect = nullptr;
    decltype(&::jack_disconnect) disconnect = nullptr;
    // True only when the library opened and all twelve symbols resolved; jackApi hands the struct
    // out only then, so no caller meets a null member.
    bool complete = false;
};

template <typename F>
bool resolve(void* library, const char* name, F& function) {
    // dlsym yields a void*, cast here to the function pointer type of the member it fills.
    function = reinterpret_cast<F>(::dlsym(library, name));
    return function != nullptr;
}

// Loaded on first use and kept (the library stays open, as JUCE keeps it).
const JackApi* jackApi() {
    // A static local is built once, on the first call, even with several threads; a failed load is
    // kept too, so a missing library is not looked for again.
    static const JackApi api = [] {
        JackApi a;
        // RTLD_LOCAL keeps libjack's symbols out of the global namespace; RTLD_LAZY binds each
        // function at its first call.
        void* library = ::dlopen("libjack.so.0", RTLD_LAZY | RTLD_LOCAL);
        if (library == nullptr)
            return a;
        // The && chain stops at the first symbol that is missing, leaving complete false.
        a.complete = resolve(library, "jack_client_open", a.clientOpen) &&
                     resolve(library, "jack_client_close", a.clientClose) &&
                     resolve(library, "jack_get_ports", a.getPorts) && resolve(library, "jack_free", a.free) &&
                     resolve(library, "jack_port_by_name", a.portByName) &&
                     resolve(library, "jack_port_get_all_connections", a.allConnections) &&
                     resolve(library, "jack_port_register", a.portRegister) &&
                     resolve(library, "jack_port_name", a.portName) && resolve(library, "jack_activate", a.activate) &&
                     resolve(library, "jack_deactivate", a.deactivate) &&
                     resolve(library, "jack_connect", a.connect) && resolve(library, "jack_disconnect", a.disconnect);
        return a;
    }();
    return api.complete ? &api : nullptr;
}

struct ClientCloser {
    // A Client exists only after openOwnClient saw a non-null jackApi(), and that value never
    // changes, so the call here finds the functions.
    void operator()(jack_client_t* client) const { jackApi()->clientClose(client); }
};
using Client = std::unique_ptr<jack_client_t, ClientCloser>;

struct PortListFree {
    // Frees the null-terminated name arrays that jack_get_ports and jack_port_get_all_connections
    // return.
    void operator()(const char** ports) const { jackApi()->free(static_cast<void*>(ports)); }
};
using PortList = std::unique_ptr<const char*, PortListFree>;

// Null when libjack is missing or no server answers.
Client openOwnClient() {
    if (jackApi() == nullptr)
        return nullptr;
    jack_status_t status{};
    // JackNoStartServer makes clientOpen return null when no server runs, instead of starting one;
    // the status it fills is not read.
    return Client(jackApi()->clientOpen("quenlar-port-check", JackNoStartServer, &status));
}

// "JUCEJack", or "JUCEJack-" and digits.
bool isDeviceClient(const std::string& client) {
    // For example, "JUCEJack-2" matches, while "JUCEJack-" and "JUCEJack2" do not.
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
    const JackApi& jack = *jackApi();
    std::map<std::string, int> counts;
    const PortList ports(jack.getPorts(client.get(), nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput));
    for (const char** name = ports.get(); name != nullptr && *name != nullptr; ++name) {
        const std::string full = *name;
        // Full port names are "client:port", so the owner is the text before the first colon; with
        // no colon the whole name is taken.
        const std::string owner = full.substr(0, full.find(':'));
        if (!isDeviceClient(owner))
            continue;
        // Creating the entry at zero gives a device client with no connected input a 0 in the
        // result too.
        int& count = counts[owner];
        jack_port_t* port = jack.portByName(client.get(), *name);
        // The connection list is null or begins with null when the port has no connections.
        const PortList sources(port != nullptr ? jack.allConnections(client.get(), port) : nullptr);
        if (sources != nullptr && sources.get()[0] != nullptr)
            ++count;
    }
    std::vector<int> out;
    // The map is ordered by client name, so the counts come out in that order, "JUCEJack" before
    // "JUCEJack-1".
    for (const auto& [owner, count] : counts)
        out.push_back(count);
    return out;
}

bool announceConnectionChange() {
    const Client client = openOwnClient();
    if (client == nullptr)
        return false;
    const JackApi& jack = *jackApi();
    // Registering, connecting and disconnecting a pair of its own ports makes the server announce
    // a connection change to other clients.
    jack_port_t* out = jack.portRegister(client.get(), "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    jack_port_t* in = jack.portRegister(client.get(), "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    // Connecting ports needs an active client; on any failure the Client deleter still closes it.
    if (out == nullptr || in == nullptr || jack.activate(client.get()) != 0)
        return false;
    const bool connected = jack.connect(client.get(), jack.portName(out), jack.portName(in)) == 0;
    if (connected)
        jack.disconnect(client.get(), jack.portName(out), jack.portName(in));
    jack.deactivate(client.get());
    return connected;
}

} // namespace quenlar::engine::jack_ports
