#include "engine/model/ProjectText.h"

#include "bridge/JsonText.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace quenlar::engine {
namespace {

using json = nlohmann::json;

// Builds the tree as nlohmann's own DOM parser does (a later duplicate key
// replaces the earlier value), counting depth and cost as it goes and stopping
// the parse at the first value over a limit.
class BoundedTreeBuilder final : public nlohmann::json_sax<json> {
public:
    BoundedTreeBuilder(json& root, const ProjectTextLimits& limits) : root(root), limits(limits) {}

    ProjectTextStatus status = ProjectTextStatus::parsed;

    bool null() override { return add(json(nullptr), 0); }
    bool boolean(bool value) override { return add(json(value), 0); }
    bool number_integer(number_integer_t value) override { return add(json(value), 0); }
    bool number_unsigned(number_unsigned_t value) override { return add(json(value), 0); }
    bool number_float(number_float_t value, const string_t& text) override {
        return add(json(value), ProjectTreeCost::numberText(text.size()));
    }
    bool string(string_t& value) override {
        if (value.size() > limits.maxStringBytes)
            return refuse(ProjectTextStatus::tooLarge);
        const std::size_t cost = ProjectTreeCost::string(value.size());
        return add(json(std::move(value)), cost);
    }
    bool binary(binary_t&) override { return refuse(ProjectTextStatus::notJson); }

    bool start_object(std::size_t) override { return open(json::value_t::object); }
    bool start_array(std::size_t) override { return open(json::value_t::array); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& name) override {
        if (name.size() > limits.maxStringBytes)
            return refuse(ProjectTextStatus::tooLarge);
        if (!charge(ProjectTreeCost::objectMember(name.size())))
            return false;
        member = &(*stack.back())[std::move(name)];
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        if (status == ProjectTextStatus::parsed)
            status = ProjectTextStatus::notJson;
        return false;
    }

private:
    bool refuse(ProjectTextStatus why) {
        status = why;
        return false;
    }

    bool charge(std::size_t bytes) {
        if (bytes > limits.maxTreeBytes - spent)
            return refuse(ProjectTextStatus::tooLarge);
        spent += bytes;
        return true;
    }

    // Places a finished scalar, or a new empty container, under the open one.
    json* place(json&& value) {
        if (stack.empty()) {
            root = std::move(value);
            return &root;
        }
        json& parent = *stack.back();
        if (parent.is_array()) {
            parent.get_ref<json::array_t&>().push_back(std::move(value));
            return &parent.get_ref<json::array_t&>().back();
        }
        *member = std::move(value);
        return member;
    }

    bool add(json&& value, std::size_t cost) {
        const bool inArray = !stack.empty() && stack.back()->is_array();
        if (!charge(cost + (inArray ? ProjectTreeCost::arrayElement() : 0)))
            return false;
        place(std::move(value));
        return true;
    }

    bool open(json::value_t kind) {
        if (static_cast<int>(stack.size()) >= limits.maxDepth)
            return refuse(ProjectTextStatus::tooDeep);
        const bool inArray = !stack.empty() && stack.back()->is_array();
        if (!charge(ProjectTreeCost::container() + (inArray ? ProjectTreeCost::arrayElement() : 0)))
            return false;
        stack.push_back(place(json(kind)));
        return true;
    }

    bool close() {
        stack.pop_back();
        return true;
    }

    json& root;
    const ProjectTextLimits& limits;
    std::vector<json*> stack;  // the open containers, outermost first
    json* member = nullptr;    // the value slot of the key just read
    std::size_t spent = 0;
};

// The least the builder above would charge for the text, read as JSON without
// building anything: one pass over the bytes that counts containers, members,
// array elements and string lengths (an escape sequence as one byte, the least
// it decodes to). Stops with no verdict (0) at anything the builder would
// refuse for another reason first (unbalanced brackets, nesting past maxDepth),
// and as soon as the count passes `stopAbove`, since the text is refused then.
// For text that is not JSON the count means nothing, but such text is refused
// either way (as too large when its count passes the budget).
std::size_t leastCost(std::string_view text, int maxDepth, std::size_t stopAbove) {
    struct Open {
        bool array;
        bool expectKey; // objects: the next string is a key
    };
    std::vector<Open> open;
    open.reserve(64);
    std::size_t cost = 0;
    const std::size_t n = text.size();
    std::size_t i = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    const auto element = [&] { return !open.empty() && open.back().array ? ProjectTreeCost::arrayElement() : 0; };
    while (i < n) {
        const char c = text[i];
        switch (c) {
        case '{':
        case '[':
            if (static_cast<int>(open.size()) >= maxDepth)
                return 0;
            cost += ProjectTreeCost::container() + element();
            open.push_back(Open{c == '[', c == '{'});
            ++i;
            break;
        case '}':
        case ']':
            if (open.empty() || open.back().array != (c == ']'))
                return 0;
            open.pop_back();
            ++i;
            break;
        case ',':
            if (!open.empty() && !open.back().array)
                open.back().expectKey = true;
            ++i;
            break;
        case ':':
            if (!open.empty() && !open.back().array)
                open.back().expectKey = false;
            ++i;
            break;
        case ' ':
        case '\t':
        case '\r':
        case '\n':
            ++i;
            break;
        case '"': {
            std::size_t length = 0;
            ++i;
            while (i < n && text[i] != '"') {
                if (text[i] == '\\')
                    i += i + 1 < n && text[i + 1] == 'u' ? 6 : 2;
                else
                    ++i;
                ++length;
            }
            ++i;
            if (!open.empty() && !open.back().array && open.back().expectKey) {
                cost += ProjectTreeCost::objectMember(length);
                open.back().expectKey = false;
            } else {
                cost += ProjectTreeCost::string(length) + element();
            }
            break;
        }
        default: { // a number, true, false or null: up to the next delimiter
            const std::size_t start = i;
            ++i;
            while (i < n && std::string_view(",:]}[{\" \t\r\n").find(text[i]) == std::string_view::npos)
                ++i;
            cost += element() + ProjectTreeCost::numberText(i - start);
            break;
        }
        }
        if (cost > stopAbove)
            return cost;
    }
    return cost;
}

// Whether the first significant byte (after a byte order mark and whitespace) opens an object.
bool startsWithObject(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    return first != std::string_view::npos && text[first] == '{';
}

// Adds the cost of `value` (at nesting `level`, `inArray` when its parent is
// an array) as the builder above charges it.
void measure(const json& value, bool inArray, int level, ProjectTreeMeasure& out) {
    const std::size_t element = inArray ? ProjectTreeCost::arrayElement() : 0;
    switch (value.type()) {
    case json::value_t::object:
        out.treeBytes += ProjectTreeCost::container() + element;
        out.depth = std::max(out.depth, level);
        for (const auto& [key, member] : value.items()) {
            out.treeBytes += ProjectTreeCost::objectMember(key.size());
            out.longestString = std::max(out.longestString, key.size());
            measure(member, false, level + 1, out);
        }
        return;
    case json::value_t::array:
        out.treeBytes += ProjectTreeCost::container() + element;
        out.depth = std::max(out.depth, level);
        for (const json& item : value)
            measure(item, true, level + 1, out);
        return;
    case json::value_t::string: {
        const std::size_t length = value.get_ref<const std::string&>().size();
        out.treeBytes += ProjectTreeCost::string(length) + element;
        out.longestString = std::max(out.longestString, length);
        return;
    }
    default:
        out.treeBytes += element;
        return;
    }
}

} // namespace

std::size_t leastProjectTreeCost(std::string_view text, int maxDepth, std::size_t stopAbove) {
    return leastCost(text, maxDepth, stopAbove);
}

ProjectTreeMeasure measureProjectTree(const json& doc) {
    ProjectTreeMeasure out;
    measure(doc, false, 1, out);
    return out;
}

ProjectTextStatus parseProjectText(std::string_view text, const ProjectTextLimits& limits, json& doc) {
    doc = json();
    if (!startsWithObject(text))
        return ProjectTextStatus::notAnObject;
    // A text whose structure alone passes the budget is refused before a
    // single value is built: building hundreds of megabytes of tree only to
    // free it again would take far longer than this pass over its bytes.
    if (leastProjectTreeCost(text, limits.maxDepth, limits.maxTreeBytes) > limits.maxTreeBytes)
        return ProjectTextStatus::tooLarge;
    BoundedTreeBuilder builder(doc, limits);
    const bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true, false);
    if (!ok || builder.status != ProjectTextStatus::parsed) {
        const ProjectTextStatus status = builder.status == ProjectTextStatus::parsed ? ProjectTextStatus::notJson
                                                                                      : builder.status;
        // A refused tree can hold millions of values: freed leaf first, it needs no memory of its own to go.
        bridge::releaseTree(doc);
        return status;
    }
    return ProjectTextStatus::parsed;
}

} // namespace quenlar::engine
