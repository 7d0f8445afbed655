#include "bridge/Envelope.h"

#include "bridge/JsonText.h"

namespace quenlar::bridge {

std::optional<Request> parseRequest(const std::string& payload, std::string& code, std::string& message,
                                    std::string& id) {
    id.clear();
    bool tooDeep = false;
    json doc = parseBounded(payload, tooDeep);
    if (doc.is_discarded() || !doc.is_object()) {
        code = "QNL-BRIDGE-0001";
        message = "Frame payload is not a JSON object.";
        return std::nullopt;
    }
    if (auto it = doc.find("id"); it != doc.end() && it->is_string())
        id = it->get<std::string>();
    if (tooDeep) {
        code = "QNL-BRIDGE-0004";
        message = "Request nests deeper than " + std::to_string(kMaxJsonDepth) + " levels.";
        return std::nullopt;
    }
    auto v = doc.find("v");
    if (v == doc.end() || !v->is_number_unsigned() || v->get<std::uint64_t>() != 1) {
        code = "QNL-BRIDGE-0003";
        message = "Message version missing or unsupported; expected v=1.";
        return std::nullopt;
    }
    auto kind = doc.find("kind");
    auto method = doc.find("method");
    if (id.empty() || kind == doc.end() || *kind != "req" || method == doc.end() || !method->is_string()) {
        code = "QNL-BRIDGE-0001";
        message = "Request requires string id, kind=\"req\" and string method.";
        return std::nullopt;
    }
    Request request;
    request.id = id;
    request.method = method->get<std::string>();
    if (auto params = doc.find("params"); params != doc.end()) {
        if (!params->is_object()) {
            code = "QNL-BRIDGE-0004";
            message = "params must be a JSON object when present.";
            return std::nullopt;
        }
        request.params = std::move(*params);
    }
    return request;
}

std::string makeOkResponse(const std::string& id, const json& result) {
    json r = {{"v", 1}, {"id", id}, {"kind", "res"}, {"ok", true}, {"result", result}};
    return dumpCompact(r);
}

std::string makeErrorResponse(const std::string& id, const std::string& code, const std::string& message,
                              bool recoverable) {
    json r = {{"v", 1},
              {"id", id},
              {"kind", "res"},
              {"ok", false},
              {"error", {{"code", code}, {"message", message}, {"recoverable", recoverable}}}};
    return dumpCompact(r);
}

std::string makeEvent(const std::string& event, const json& data) {
    json e = {{"v", 1}, {"kind", "evt"}, {"event", event}, {"data", data}};
    return dumpCompact(e);
}

} // namespace quenlar::bridge
