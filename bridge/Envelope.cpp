/*
 * Reads and writes the JSON envelopes of the control protocol. parseRequest checks a payload in a
 * fixed order (parseable object, nesting depth, version, id, kind and method, then params), and
 * the first failure sets code and message and returns nothing, with id filled as far as it could
 * be read so the error response can echo it. When the JSON library rejects the text outright,
 * EnvelopeIdScanner walks the grammar itself to recover the top-level id. The make functions write
 * compact text, and makeOkResponseText splices an already written result into fixed envelope text.
 */
#include "bridge/Envelope.h"

#include "bridge/ErrorCodes.h"
#include "bridge/JsonText.h"

#include <cctype>
#include <string_view>

namespace quenlar::bridge {
namespace {

// Reads the top-level "id" of a text that follows the JSON grammar but that the
// JSON library cannot hold: a number beyond double range, a lone surrogate
// escape. Only the grammar is checked here, not what the tokens mean, so such a
// request is still answered with its own id.
class EnvelopeIdScanner {
public:
    // Keeps a reference, so the scanned text must outlive the scanner; i is the read position that
    // every helper advances as it consumes.
    explicit EnvelopeIdScanner(const std::string& text) : s(text) {}

    // The last top-level "id" whose value is a string the library can read;
    // empty when there is none or the text is not a grammatical JSON object.
    std::string id() {
        skipSpace();
        if (!object(0, true))
            return {};
        skipSpace();
        // Anything but whitespace after the closing brace makes the text ungrammatical, so no id
        // is returned even if one was found.
        return i == s.size() ? found : std::string();
    }

private:
    const std::string& s;
    std::size_t i = 0;
    std::string found;

    bool at(char c) const { return i < s.size() && s[i] == c; }
    bool eat(char c) {
        if (!at(c))
            return false;
        ++i;
        return true;
    }
    void skipSpace() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r'))
            ++i;
    }
    bool digits() {
        const std::size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9')
            ++i;
        return i > start;
    }
    bool string() {
        if (!eat('"'))
            return false;
        while (i < s.size()) {
            const auto c = static_cast<unsigned char>(s[i++]);
            if (c == '"')
                return true;
            if (c < 0x20)
                return false;
            if (c != '\\')
                continue;
            if (i >= s.size())
                return false;
            const char e = s[i++];
            if (e == 'u') {
                for (int k = 0; k < 4; ++k, ++i)
                    if (i >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i])))
                        return false;
            } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                return false;
            }
        }
        return false;
    }
    bool number() {
        eat('-');
        // A lone "-" fails here; after a leading 0 no more digits are taken, so in "01" the 1 is
        // left over and the caller then fails when it finds no comma or closing bracket.
        if (!eat('0') && !digits())
            return false;
        if (eat('.') && !digits())
            return false;
        if (at('e') || at('E')) {
            ++i;
            if (!eat('+'))
                eat('-');
            if (!digits())
                return false;
        }
        return true;
    }
    bool word(std::string_view w) {
        if (s.compare(i, w.size(), w) != 0)
            return false;
        i += w.size();
        return true;
    }
    bool value(int depth) {
        // Nesting beyond kMaxJsonDepth fails the whole scan, so text that deep yields no id; any
        // unexpected first character falls to number(), which rejects it.
        if (depth > kMaxJsonDepth || i >= s.size())
            return false;
        switch (s[i]) {
        case '{': return object(depth, false);
        case '[': return array(depth);
        case '"': return string();
        case 't': return word("true");
        case 'f': return word("false");
        case 'n': return word("null");
        default: return number();
        }
    }
    bool array(int depth) {
        // Callers reach here only with '[' at the read position.
        eat('[');
        skipSpace();
        if (eat(']'))
            return true;
        do {
            skipSpace();
            if (!value(depth + 1))
                return false;
            skipSpace();
        } while (eat(','));
        return eat(']');
    }
    bool object(int depth, bool top) {
        if (!eat('{'))
            return false;
        skipSpace();
        if (eat('}'))
            return true;
        do {
            skipSpace();
            const std::size_t keyStart = i;
            if (!string())
                return false;
            const bool isId = top && json::parse(s.substr(keyStart, i - keyStart), nullptr, false) == "id";
            skipSpace();
            if (!eat(':'))
                return false;
            skipSpace();
            const std::size_t valueStart = i;
            if (!value(depth + 1))
                return false;
            if (isId) {
                const json v = json::parse(s.substr(valueStart, i - valueStart), nullptr, false);
                // A later "id" overwrites an earlier one, and one that is not a readable string
                // resets found: {"id":"a","id":5} gives an empty id.
                found = v.is_string() ? v.get<std::string>() : std::string();
            }
            skipSpace();
        } while (eat(','));
        return eat('}');
    }
};

} // namespace

std::optional<Request> parseRequest(const std::string& payload, std::string& code, std::string& message,
                                    std::string& id) {
    // Cleared first so no id from an earlier call is returned with this failure.
    id.clear();
    bool tooDeep = false;
    json doc = parseBounded(payload, tooDeep);
    if (doc.is_discarded() || !doc.is_object()) {
        // The scanner runs only when the library rejected the text; valid JSON that is not an
        // object, such as an array, leaves id empty.
        if (doc.is_discarded())
            id = EnvelopeIdScanner(payload).id();
        code = errors::kNotAnEnvelope;
        message = errors::msg::kNotAnObject;
        return std::nullopt;
    }
    // Taken before every later check so each later error, including the depth error, is answered
    // with the request's own id; a non-string id stays empty and fails the envelope check below.
    if (auto it = doc.find("id"); it != doc.end() && it->is_string())
        id = it->get<std::string>();
    if (tooDeep) {
        code = errors::kBadParams;
        message = errors::msg::kNestsDeeperPrefix + std::to_string(kMaxJsonDepth) + errors::msg::kLevelsSuffix;
        return std::nullopt;
    }
    auto v = doc.find("v");
    // v must be stored as an unsigned integer equal to 1, so 1.0 or -1 are refused as a bad
    // version.
    if (v == doc.end() || !v->is_number_unsigned() || v->get<std::uint64_t>() != 1) {
        code = errors::kVersion;
        message = errors::msg::kBadVersion;
        return std::nullopt;
    }
    auto kind = doc.find("kind");
    auto method = doc.find("method");
    // A non-string kind simply compares unequal to "req".
    if (id.empty() || kind == doc.end() || *kind != "req" || method == doc.end() || !method->is_string()) {
        code = errors::kNotAnEnvelope;
        message = errors::msg::kBadEnvelope;
        return std::nullopt;
    }
    Request request;
    request.id = id;
    request.method = method->get<std::string>();
    if (auto params = doc.find("params"); params != doc.end()) {
        if (!params->is_object()) {
            code = errors::kBadParams;
            message = errors::msg::kParamsNotObject;
            return std::nullopt;
        }
        // Moved rather than copied, since doc is dropped on return.
        request.params = std::move(*params);
    }
    return request;
}

std::string makeOkResponse(const std::string& id, const json& result) {
    // A result can be a whole session: wrapping it in an envelope value would
    // copy every node of it first.
    return makeOkResponseText(id, dumpCompact(result));
}

// Keys go in sorted order so the text matches what dumpCompact would write for the whole envelope.
// The fixed parts add up to 46 characters: 6 before the id, 33 between id and result, 7 after,
// which the 48 reserved cover.
std::string makeOkResponseText(const std::string& id, const std::string& text) {
    // The text of {"v", "id", "kind", "ok", "result"} with its keys in sorted
    // order, as dumpCompact writes an object, put together around the result's
    // own text.
    const std::string idText = dumpCompact(json(id));
    std::string out;
    out.reserve(text.size() + idText.size() + 48);
    out += "{\"id\":";
    out += idText;
    out += ",\"kind\":\"res\",\"ok\":true,\"result\":";
    out += text;
    out += ",\"v\":1}";
    return out;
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
    // Events carry no id, since they answer no request.
    json e = {{"v", 1}, {"kind", "evt"}, {"event", event}, {"data", data}};
    return dumpCompact(e);
}

} // namespace quenlar::bridge
