#pragma once
// The shape of the commands that act on one of the engine's services instead
// of the session: the audio device ("audio.") and the control plane
// ("engine."). As a session family does, a service lists its commands in one
// table of ServiceRows beside the service; the dispatcher routes every row as
// the family's prefix + the row's name and builds its list of routed methods
// from the same tables. Main thread, one request at a time; no core mutex.

#include "bridge/Params.h"

#include <nlohmann/json.hpp>

#include <span>
#include <string>

namespace quenlar::engine {

// One call of one service command: the request's params and the answer.
struct ServiceCall {
    explicit ServiceCall(const nlohmann::json& params) : params(params) {}

    bridge::Params params;
    nlohmann::json reply = nlohmann::json::object(); // the result on success
    std::string code;                                  // set by fail()
    std::string message;
    // Cleared for a refusal the client cannot recover from (no common protocol version).
    bool recoverable = true;
    // Set by a command after which the engine exits once the answer is out.
    bool shutdown = false;

    // Records the refusal; commands return its value.
    bool fail(const char* errorCode, std::string text) {
        code = errorCode;
        message = std::move(text);
        return false;
    }
    // Answers with the result unless the service set the refusal (code) while
    // making it; returns whether the command applied.
    bool answer(nlohmann::json result) {
        reply = std::move(result);
        return code.empty();
    }
};

// A command of a service: true when it applied, false after call.fail().
template <class Service>
struct ServiceRow {
    const char* name; // the method without its family prefix
    bool (*run)(Service&, ServiceCall&);
};

template <class Service>
using ServiceTable = std::span<const ServiceRow<Service>>;

// The row of that name in a service's table; null when there is none.
template <class Service>
const ServiceRow<Service>* findServiceCommand(ServiceTable<Service> table, const std::string& name) {
    for (const ServiceRow<Service>& row : table)
        if (name == row.name)
            return &row;
    return nullptr;
}

} // namespace quenlar::engine
