// Operations whose subsystem is not built yet. Each answers a recoverable
// error naming its method; the issue that builds the operation moves it out.

#include "engine/dispatcher/NotAvailable.h"
#include "engine/engine_core/EngineCore.h"

#include <algorithm>

namespace quenlar::engine {

json EngineCore::pluginsOpenEditor(const json& /*params*/, std::string& code, std::string& message) {
    return notAvailable(std::string("plugins.openEditor"), code, message);
}

json EngineCore::pluginsCloseEditor(const json& /*params*/, std::string& code, std::string& message) {
    return notAvailable(std::string("plugins.closeEditor"), code, message);
}

json EngineCore::pluginsTestCrashSandbox(const json& /*params*/, std::string& code, std::string& message) {
    return notAvailable(std::string("plugins.testCrashSandbox"), code, message);
}

} // namespace quenlar::engine
