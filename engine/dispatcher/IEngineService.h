#pragma once
// The engine's command operations, in slot order. The dispatcher, the batch
// handler and the engine's main hold the core through this interface.
// Each operation that can fail follows the command result convention: params,
// then an error code and message (empty on entry); an empty code means success.

#include <nlohmann/json.hpp>
#include <string>

namespace quenlar::engine {

using json = nlohmann::json;

struct CommandRow;

class IEngineService {
public:
    virtual ~IEngineService() = default;

    virtual void autosaveTick() = 0;
    virtual json beginBatch(const std::string& label, bool transient) = 0;
    virtual json endBatch() = 0;
    virtual json rollbackBatch() = 0;
    // A guard around one request that may change the session: openGuard keeps
    // what the session, its dirty flags and the history are now; after the
    // request, keepGuard lets its change stand and rollbackGuard puts all of it
    // back (revision + 1, published), as if the request had been refused.
    // Guards do not nest; a batch runs inside one.
    virtual void openGuard() = 0;
    virtual void keepGuard() = 0;
    virtual void rollbackGuard() = 0;
    // Runs one row of a family table (engine/command/Command.h) in the frame the row names.
    virtual json runRow(const CommandRow& row, const json& params, std::string& code, std::string& message) = 0;
};

} // namespace quenlar::engine
