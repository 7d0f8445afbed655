#pragma once
// Operations whose subsystem is not built yet answer this recoverable error
// instead of a fake success.

#include "bridge/ErrorCodes.h"

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace quenlar::engine {

// Thrown by operations that have no error strings to fill; the dispatcher turns it into the error.
struct NotAvailable : std::runtime_error {
    explicit NotAvailable(const std::string& method) : std::runtime_error(method + " is not available yet.") {}
};

inline nlohmann::json notAvailable(const std::string& method, std::string& code, std::string& message) {
    code = errors::kUnknownMethod;
    message = method + " is not available yet.";
    return nullptr;
}

} // namespace quenlar::engine
