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
    bool number_float(number_float_t value, const string_t&) override { return add(json(value), 0); }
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

ProjectTreeMeasure measureProjectTree(const json& doc) {
    ProjectTreeMeasure out;
    measure(doc, false, 1, out);
    return out;
}

ProjectTextStatus parseProjectText(std::string_view text, const ProjectTextLimits& limits, json& doc) {
    doc = json();
    if (!startsWithObject(text))
        return ProjectTextStatus::notAnObject;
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
