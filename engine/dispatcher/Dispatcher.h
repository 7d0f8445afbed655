#pragma once
// Turns one request into one response. Every method is a row of a table: the
// "engine." methods (EngineMethods.h) and the "audio." commands
// (engine/juce_audio_service/AudioCommands.h) run on their services here; the
// session's families (CommandFamilies.h) run on the engine's command
// operations, which also run the operations of "session.applyBatch". Main
// thread only, one request at a time.

#include "bridge/Envelope.h"
#include "engine/dispatcher/EngineMethods.h"
#include "engine/dispatcher/IEngineService.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace quenlar::engine {

class JuceAudioService;

struct DispatchResult {
    std::string response;
    bool shutdown = false;
};

class Dispatcher {
public:
    // Neither service is owned; a null one may be given when no request reaches it.
    Dispatcher(JuceAudioService* audio, IEngineService* engine);

    DispatchResult dispatch(const bridge::Request& request);

    // Routes a "session."/"transport."/... method to the engine's operations.
    // Also runs the operations of a batch.
    json dispatchEngineCommand(const bridge::Request& request, std::string& code, std::string& message);

    // Every method the engine routes by exact name, for tests that check nothing is left unrouted.
    static std::vector<std::string> routedMethods();

private:
    // A session family's request: its answer, and the change it made rolled
    // back when that answer exceeds the frame limit or cannot be made.
    std::string dispatchSessionMethod(const bridge::Request& request);
    // "session.applyBatch": the text of its result (the session state with
    // `batch` and `bound`), or empty with the refusal's code and message set.
    std::string handleApplyBatch(const json& params, std::string& code, std::string& message);

    using ServiceOp = std::function<bool(Dispatcher&, ServiceCall&)>;
    using EngineOp = std::function<json(Dispatcher&, const json&, std::string&, std::string&)>;
    // The "engine." and "audio." rows, bound to the dispatcher's services.
    static const std::map<std::string, ServiceOp>& serviceRoutes();
    // The session families' rows and the batch.
    static const std::map<std::string, EngineOp>& engineRoutes();

    JuceAudioService* audio_;
    IEngineService* engine_;
    ControlPlane control_;
};

} // namespace quenlar::engine
