#pragma once
// Turns one request into one response: the hello handshake, the "engine."
// methods, and routing of every other method to the audio service or the
// engine's command operations. Main thread only, one request at a time.

#include "bridge/Envelope.h"
#include "engine/dispatcher/IAudioService.h"
#include "engine/dispatcher/IEngineService.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace quenlar::engine {

inline constexpr const char* kEngineVersion = "0.2.0";
inline constexpr int kProtocolVersion = 1;

struct DispatchResult {
    std::string response;
    bool shutdown = false;
};

class Dispatcher {
public:
    Dispatcher(IAudioService* audio, IEngineService* engine);

    DispatchResult dispatch(const bridge::Request& request);

    // Routes a "session."/"transport."/... method to the engine's operations.
    // Also runs the operations of a batch.
    json dispatchEngineCommand(const bridge::Request& request, std::string& code, std::string& message);

    bool helloDone() const { return helloDone_; }

    // Every method the engine routes by exact name, for tests that check nothing is left unrouted.
    static std::vector<std::string> routedMethods();

private:
    DispatchResult handleHello(const bridge::Request& request);
    DispatchResult handlePing(const bridge::Request& request);
    DispatchResult handleEcho(const bridge::Request& request);
    DispatchResult handleShutdown(const bridge::Request& request);
    DispatchResult handleAudio(const bridge::Request& request);
    DispatchResult handleEngine(const bridge::Request& request);
    json handleApplyBatch(const json& params, std::string& code, std::string& message);

    using EngineOp = std::function<json(Dispatcher&, const json&, std::string&, std::string&)>;
    using AudioOp = std::function<json(IAudioService&, const json&, std::string&, std::string&)>;
    static const std::map<std::string, EngineOp>& engineRoutes();
    static const std::map<std::string, AudioOp>& audioRoutes();

    IAudioService* audio_;
    IEngineService* engine_;
    bool helloDone_ = false;
};

} // namespace quenlar::engine
