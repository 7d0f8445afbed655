/*
 * Answers the "engine." methods on the control plane's state. Each function reads its call's
 * params, then either fills the reply and returns true or fails the call with a code and message.
 * The dispatcher routes each row's name with the "engine." prefix. Only a successful hello sets
 * helloDone, and until then the dispatcher refuses every other method.
 */
#include "engine/dispatcher/EngineMethods.h"

#include "bridge/ErrorCodes.h"
#include "engine/dispatcher/DispatcherMessages.h"

#include <chrono>
#include <cstdint>

namespace quenlar::engine {
namespace {

using json = nlohmann::json;
namespace msg = dispatcher_msg;

// A client that shares no protocol version with the engine cannot go on: that
// refusal is not recoverable.
bool hello(ControlPlane& control, ServiceCall& call) {
    const json* versions = call.params.array("protocolVersions");
    if (versions == nullptr)
        return call.fail(errors::kBadParams, msg::kHelloRequires);
    bool common = false;
    // Only an unsigned integer equal to kProtocolVersion counts: [2, 1] matches on the 1, while
    // "1" or 1.0 never matches.
    for (const json& v : *versions)
        if (v.is_number_unsigned() && v.get<std::uint64_t>() == static_cast<std::uint64_t>(kProtocolVersion))
            common = true;
    if (!common) {
        call.recoverable = false;
        return call.fail(errors::kVersion, msg::kNoCommonVersion);
    }
    control.helloDone = true;
    call.reply = {{"capabilities", json::array()},
                  {"engineName", "quenlar-engine"},
                  {"engineVersion", kEngineVersion},
                  {"protocolVersion", kProtocolVersion}};
    return true;
}

bool ping(ControlPlane&, ServiceCall& call) {
    const json* nonce = call.params.string("nonce");
    if (nonce == nullptr)
        return call.fail(errors::kBadParams, msg::kPingRequires);
    // Steady-clock nanoseconds divided by 1'000'000 give whole milliseconds, e.g. 2'500'999'999 ns
    // gives 2500, from the clock's own epoch.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    call.reply = {{"engineTimeMs", static_cast<std::int64_t>(ns / 1'000'000)}, {"nonce", *nonce}};
    return true;
}

bool echo(ControlPlane&, ServiceCall& call) {
    call.reply = {{"payload", call.params.raw()}};
    return true;
}

bool shutdown(ControlPlane&, ServiceCall& call) {
    // dispatch returns this flag alongside the answer.
    call.shutdown = true;
    call.reply = {{"willExit", true}};
    return true;
}

constexpr ServiceRow<ControlPlane> kRows[] = {
    {"hello", hello},
    {"ping", ping},
    {"echo", echo},
    {"shutdown", shutdown},
};

} // namespace

ServiceTable<ControlPlane> engineMethods() { return kRows; }

} // namespace quenlar::engine
