#pragma once
// Request, response and event envelopes of the control protocol.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace quenlar::bridge {

using json = nlohmann::json;

// A checked request: id never empty, params always an object.
struct Request {
    std::string id;
    std::string method;
    json params = json::object();
};

// Checks a payload as a request envelope. On failure returns nothing and sets
// code and message; id holds the envelope's id as far as it could be read.
std::optional<Request> parseRequest(const std::string& payload, std::string& code, std::string& message,
                                    std::string& id);

std::string makeOkResponse(const std::string& id, const json& result);
// The same around a result already written as compact JSON text.
std::string makeOkResponseText(const std::string& id, const std::string& resultText);
std::string makeErrorResponse(const std::string& id, const std::string& code, const std::string& message,
                              bool recoverable);
std::string makeEvent(const std::string& event, const json& data);

} // namespace quenlar::bridge
