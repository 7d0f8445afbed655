#pragma once
// The engine's command operations. The dispatcher and the batch handler hold
// the core through this interface. Each operation that can fail follows the
// command result convention: params, then an error code and message (empty on
// entry); an empty code means success.

#include "engine/dispatcher/IBatchService.h"

#include <nlohmann/json.hpp>
#include <string>

namespace quenlar::engine {

using json = nlohmann::json;

struct CommandRow;

class IEngineService {
public:
    virtual ~IEngineService() = default;

    // Runs one row of a family table (engine/command/Command.h) in the frame the row names.
    virtual json runRow(const CommandRow& row, const json& params, std::string& code, std::string& message) = 0;
    // The same, answered as the compact text of its result (what dumping
    // runRow's answer gives), written without building the whole session
    // state as a value. Empty on a refusal.
    virtual std::string runRowText(const CommandRow& row, const json& params, std::string& code,
                                   std::string& message) = 0;
    // The batches and request guards around the rows.
    virtual IBatchService& batches() = 0;
};

} // namespace quenlar::engine
