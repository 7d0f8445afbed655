/*
 * Writes and reads JSON text through nlohmann::json: dumping replaces invalid UTF-8, parsing never
 * throws and scans the nesting depth first, and a tree is freed with an explicit stack instead of
 * recursion. sanitizeUtf8 cleans a byte string by a replacing dump and a parse back.
 */
#include "bridge/JsonText.h"

#include <iterator>
#include <vector>

namespace quenlar::bridge {

std::string dumpCompact(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

json parseBounded(const std::string& text, bool& tooDeep) {
    tooDeep = false;
    // A cheap scan first: the parser itself is iterative, but a value kept at
    // absurd depth would later be written and destroyed recursively.
    int depth = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"')
            inString = true;
        else if (c == '[' || c == '{') {
            // Only brackets outside strings count, and an escaped quote keeps the scan inside the
            // string, so {"a":"[["} reaches depth 1, not 3.
            if (++depth > kMaxJsonDepth) {
                tooDeep = true;
                break;
            }
        } else if (c == ']' || c == '}')
            --depth;
    }
    if (!tooDeep)
        return json::parse(text, nullptr, false, false);
    // Keep only the shallow members, so the caller can still read an id.
    return json::parse(
        text,
        [](int d, json::parse_event_t event, json&) {
            // Keeps every key and each value at depth 0 or 1; deeper values are discarded, so a
            // top-level id stays readable.
            return d <= 1 || event == json::parse_event_t::key;
        },
        false, false);
}

void releaseTree(json& value) {
    const auto holdsMore = [](const json& v) { return v.is_structured() && !v.empty(); };
    std::vector<json*> open{&value};
    while (!open.empty()) {
        json& node = *open.back();
        if (node.is_array()) {
            auto& items = node.get_ref<json::array_t&>();
            // Leaves and empty containers are popped at once, and the last non-empty child is
            // visited next; the loop returns here once that child is empty. For [1,[2],3]: 3 is
            // popped, [2] visited and emptied, then the empty child and 1 are popped.
            while (!items.empty() && !holdsMore(items.back()))
                items.pop_back();
            if (!items.empty()) {
                open.push_back(&items.back());
                continue;
            }
        } else if (node.is_object()) {
            auto& members = node.get_ref<json::object_t&>();
            while (!members.empty() && !holdsMore(std::prev(members.end())->second))
                members.erase(std::prev(members.end()));
            if (!members.empty()) {
                open.push_back(&std::prev(members.end())->second);
                continue;
            }
        }
        open.pop_back(); // empty now: its parent removes it next
    }
    value = json();
}

std::string sanitizeUtf8(const std::string& text) {
    json s = text;
    std::string dumped = s.dump(-1, ' ', false, json::error_handler_t::replace);
    // The dump has already turned invalid bytes into U+FFFD, so parsing the quoted text back
    // yields valid UTF-8.
    return json::parse(dumped).get<std::string>();
}

} // namespace quenlar::bridge
