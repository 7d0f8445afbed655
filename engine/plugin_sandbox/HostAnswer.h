#pragma once
// A plugin host's answer to a request, checked before any of it is used. The
// engine trusts nothing a host writes: an answer whose `ok` is not a boolean,
// whose `result` or `error` is not an object, or whose result holds a member
// of another JSON type than its request gives it, is malformed, and counts as
// that host failing. Every reader of a host's answers (loads, releases, states,
// prepares, resets, pings) takes them through this one type; the members it
// reads never throw. Any thread.

#include "engine/plugin_sandbox/PluginLatency.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quenlar::engine {

using json = nlohmann::json;

// The JSON type a member of a result must have when present.
enum class HostMemberType { boolean, number, string, object, array };
using HostMembers = std::vector<std::pair<const char*, HostMemberType>>;

class HostAnswer {
public:
    // `answer` as SandboxProcess gives it (none: no answer came); `members` the
    // result members the request's answer may carry, with their types.
    HostAnswer(const std::optional<json>& answer, const HostMembers& members = {});

    bool answered() const { return answered_; }
    // Answered, well formed and `ok`: the result may be read.
    bool ok() const { return ok_; }
    // Answered, and not in the form every answer has.
    bool malformed() const { return malformed_; }

    // The result's members: the default when missing (a malformed answer has none).
    bool flag(const char* key) const;
    std::string text(const char* key) const;
    json member(const char* key) const; // null when missing
    // `latency`, held to 0..kMaxPluginLatency (0 when missing).
    int latency() const;
    // The error's message of an answer refused, else `fallback`.
    std::string errorMessage(const std::string& fallback) const;

private:
    bool answered_ = false;
    bool ok_ = false;
    bool malformed_ = false;
    json result_ = json::object();
    std::string error_;
};

// The members of each request's result that the engine reads.
namespace host_answers {
extern const HostMembers kLoad;    // "plug.load"
extern const HostMembers kLatency; // "plug.prepare", "plug.reset", "plug.setState"
extern const HostMembers kParams;  // "plug.params"
extern const HostMembers kState;   // "plug.getState"
} // namespace host_answers

} // namespace quenlar::engine
