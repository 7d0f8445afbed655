/*
 * Converts the database's records (the block list, the probe cache and identities) to and from
 * JSON, and reads leniently: a member of the wrong type takes a default and a malformed element is
 * skipped, so the read as a whole does not fail. databaseText lays the JSON out with CR LF line
 * ends, and writeDatabaseFile writes it through writeFileAtomically, logging a failure.
 */
#include "engine/plugin_host/PluginDatabase.h"

#include "bridge/ErrorCodes.h"
#include "bridge/JsonText.h"
#include "bridge/Log.h"
#include "engine/platform/FileReplacement.h"
#include "engine/plugin_host/PluginHostMessages.h"

namespace quenlar::engine {
namespace {

// A member of the expected type, or the fallback.
std::string stringOr(const json& object, const char* key, const std::string& fallback) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Unsigned values are read as uint64 and signed ones as int64, then cast to T. A floating-point
// member counts as missing and gives the fallback.
template <typename T>
T integerOr(const json& object, const char* key, T fallback) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer())
        return fallback;
    return it->is_number_unsigned() ? static_cast<T>(it->get<std::uint64_t>()) : static_cast<T>(it->get<std::int64_t>());
}

} // namespace

// notAFile and tooLarge each pick their message prefix, followed by the path with invalid UTF-8
// sanitised. The code is always errors::kForbidden.
bool databaseReadRefused(DatabaseRead read, const std::string& path, std::string& code, std::string& message) {
    if (read == DatabaseRead::read)
        return false;
    code = errors::kForbidden;
    message = (read == DatabaseRead::tooLarge ? plugin_host_msg::kDatabaseTooLargePrefix
                                              : plugin_host_msg::kDatabaseNotAFilePrefix) +
              bridge::sanitizeUtf8(path);
    return true;
}

json blockedToJson(const std::vector<BlockedPlugin>& blocked) {
    json out = json::array();
    for (const BlockedPlugin& b : blocked) {
        json entry{{"attempts", b.attempts}, {"format", b.format}, {"name", b.name}, {"path", b.path},
                   {"reason", b.reason}};
        // Only the message is optional in the output; every other member is always written.
        if (!b.message.empty())
            entry["message"] = b.message;
        out.push_back(std::move(entry));
    }
    return out;
}

std::vector<BlockedPlugin> blockedFromJson(const json& value) {
    std::vector<BlockedPlugin> out;
    if (!value.is_array())
        return out;
    for (const json& element : value) {
        BlockedPlugin entry;
        // A bare string sets only the path, so the entry keeps the struct's defaults: empty format
        // and name, reason "crash", 1 attempt.
        if (element.is_string()) {
            entry.path = element.get<std::string>();
        } else if (element.is_object()) {
            entry.path = stringOr(element, "path", "");
            entry.format = stringOr(element, "format", "");
            entry.name = stringOr(element, "name", "");
            entry.reason = stringOr(element, "reason", "crash");
            entry.attempts = integerOr<int>(element, "attempts", 1);
            entry.message = stringOr(element, "message", "");
        } else {
            continue;
        }
        // An entry with an empty path is dropped, whichever form it came in.
        if (!entry.path.empty())
            out.push_back(std::move(entry));
    }
    return out;
}

bool sameProbeIdentity(const ProbeIdentity& a, const ProbeIdentity& b) {
    return a.source == b.source && a.mtime == b.mtime && a.size == b.size && a.version == b.version;
}

void addProbeIdentity(const ProbeIdentity& identity, json& object) {
    object["mtime"] = identity.mtime;
    object["size"] = identity.size;
    object["source"] = identity.source;
    object["version"] = identity.version;
}

// The result is marked valid even when every member is missing, which gives source "" and zero
// mtime, size and version.
ProbeIdentity probeIdentityFromJson(const json& object) {
    return ProbeIdentity{stringOr(object, "source", ""), integerOr<std::int64_t>(object, "mtime", 0),
                         integerOr<std::int64_t>(object, "size", 0), integerOr<std::uint32_t>(object, "version", 0),
                         true};
}

json probeCacheToJson(const ProbeCache& cache) {
    json out = json::array();
    // Entries with invalid identities are not written.
    for (const auto& [path, id] : cache)
        if (id.valid) {
            json entry{{"path", path}};
            addProbeIdentity(id, entry);
            out.push_back(std::move(entry));
        }
    return out;
}

ProbeCache probeCacheFromJson(const json& value) {
    ProbeCache out;
    if (!value.is_array())
        return out;
    for (const json& element : value) {
        if (!element.is_object())
            continue;
        const std::string path = stringOr(element, "path", "");
        if (path.empty())
            continue;
        // A later element with the same path overwrites the earlier one.
        out[path] = probeIdentityFromJson(element);
    }
    return out;
}

std::string databaseText(const json& document) {
    // Indents by two spaces and leaves non-ASCII UTF-8 unescaped. Invalid byte sequences are
    // replaced rather than throwing. dump escapes newlines inside strings, so every raw LF here is
    // a layout line end.
    const std::string lf = document.dump(2, ' ', false, json::error_handler_t::replace);
    std::string out;
    // Reserves about one extra byte per 16 as room for the inserted CRs.
    out.reserve(lf.size() + lf.size() / 16);
    // Puts a CR before each LF. dump emits no newline after the closing brace, so none is added
    // there.
    for (char c : lf) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

bool writeDatabaseFile(const std::string& path, const json& document) {
    // The text already has its CR LF line ends; a device, FIFO or folder at the
    // path is refused and left as it was.
    const std::string text = databaseText(document);
    // Any status other than ok is logged and reported as false.
    if (writeFileAtomically(path, text.data(), text.size()) == FileReplacement::Status::ok)
        return true;
    bridge::writeLogLine("engine.plugins", "error", "could not write the plugin database " + path);
    return false;
}

} // namespace quenlar::engine
