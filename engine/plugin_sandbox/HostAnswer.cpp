/*
 * Turns a host's optional JSON answer into state flags and typed readers. The constructor checks
 * the answer before keeping anything: `ok` must be a boolean, and `result` and `error` must each
 * be an object, null or absent. When `ok` is true and the result is an object, every listed member
 * that is present must have its listed type. The readers only search `result_`, which stays an
 * empty object unless those checks pass, so they return defaults instead of throwing.
 */
#include "engine/plugin_sandbox/HostAnswer.h"


namespace quenlar::engine {
namespace {

// Number accepts integer, unsigned and floating JSON numbers alike; the final return covers values
// outside the listed cases.
bool hasType(const json& value, HostMemberType type) {
    switch (type) {
    case HostMemberType::boolean: return value.is_boolean();
    case HostMemberType::number: return value.is_number();
    case HostMemberType::string: return value.is_string();
    case HostMemberType::object: return value.is_object();
    case HostMemberType::array: return value.is_array();
    }
    return false;
}

} // namespace

namespace host_answers {
const HostMembers kLoad = {{"isInstrument", HostMemberType::boolean}, {"latency", HostMemberType::number},
                           {"name", HostMemberType::string},          {"params", HostMemberType::object},
                           {"parameters", HostMemberType::array}};
const HostMembers kLatency = {{"latency", HostMemberType::number}};
const HostMembers kParams = {{"params", HostMemberType::object}, {"readOnly", HostMemberType::object}};
const HostMembers kState = {{"stateBase64", HostMemberType::string}};
} // namespace host_answers

HostAnswer::HostAnswer(const std::optional<json>& answer, const HostMembers& members) {
    if (!answer)
        return;
    answered_ = true;
    // Set before the checks so every early return leaves the answer counted as malformed; only the
    // end of the constructor clears it.
    malformed_ = true;
    if (!answer->is_object())
        return;
    const auto ok = answer->find("ok");
    if (ok == answer->end() || !ok->is_boolean())
        return;
    const auto result = answer->find("result");
    // A null result or error is treated like an absent one.
    if (result != answer->end() && !result->is_object() && !result->is_null())
        return;
    const auto error = answer->find("error");
    if (error != answer->end() && !error->is_object() && !error->is_null())
        return;
    // Unlisted members go unchecked and absent listed ones pass; a refused answer keeps the empty
    // result even when it carried one.
    if (ok->get<bool>() && result != answer->end() && result->is_object()) {
        for (const auto& [key, type] : members) {
            const auto found = result->find(key);
            if (found != result->end() && !hasType(*found, type))
                return;
        }
        result_ = *result;
    }
    // A non-string message is ignored, not counted as malformed.
    if (error != answer->end() && error->is_object()) {
        const auto message = error->find("message");
        if (message != error->end() && message->is_string())
            error_ = message->get<std::string>();
    }
    malformed_ = false;
    ok_ = ok->get<bool>();
}

bool HostAnswer::flag(const char* key) const {
    const auto found = result_.find(key);
    return found != result_.end() && found->is_boolean() && found->get<bool>();
}

std::string HostAnswer::text(const char* key) const {
    const auto found = result_.find(key);
    return found != result_.end() && found->is_string() ? found->get<std::string>() : std::string();
}

json HostAnswer::member(const char* key) const {
    const auto found = result_.find(key);
    return found != result_.end() ? *found : json();
}

// A latency that is not a number, possible when built without kLatency or kLoad, for example the
// string "12", gives 0.
int HostAnswer::latency() const {
    const auto found = result_.find("latency");
    if (found == result_.end())
        return 0;
    if (found->is_number_unsigned())
        return boundedPluginLatency(found->get<unsigned long long>());
    if (found->is_number_integer())
        return boundedPluginLatency(found->get<long long>());
    return found->is_number_float() ? boundedPluginLatency(found->get<double>()) : 0;
}

// An accepted answer, or a refusal with no usable message, yields `fallback`.
std::string HostAnswer::errorMessage(const std::string& fallback) const {
    return !ok_ && !error_.empty() ? error_ : fallback;
}

} // namespace quenlar::engine
