#pragma once
// Parsing the text of a project file into a JSON tree whose size is bounded
// before it is built. A project file may be hundreds of megabytes, and a tree
// costs many times its text (a one-byte number becomes a 16-byte value, an
// object member a map node with its key), so the text is read through a SAX
// handler that refuses, as soon as it can tell, text that is no object at the
// top, nests too deep, holds a string above a length limit or would build a
// tree above a byte budget (counted over the bytes before anything is built,
// so a text far over it costs one quick pass). A refused
// parse leaves the output empty, never half-built. Any thread; no shared state.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string_view>

namespace quenlar::engine {

enum class ProjectTextStatus {
    parsed,      // doc holds the object
    notJson,     // a syntax error, comments, or anything after the value
    notAnObject, // valid or not, the text does not start with '{' (told before parsing)
    tooDeep,     // an array or object nested deeper than maxDepth
    tooLarge,    // the tree would take more than maxTreeBytes, or a string is too long
};

struct ProjectTextLimits {
    int maxDepth = 512;
    std::size_t maxTreeBytes = 0;
    std::size_t maxStringBytes = 0;  // the longest string or key
};

// What the tree of a value costs in memory, as the parser counts it against
// the budget: the value itself, its heap block (a string's characters beyond
// the inline buffer, an array's or object's container), an array element's
// share of a vector grown by doubling, an object member's map node and key, and
// the parser's copies of a long number's text.
struct ProjectTreeCost {
    static constexpr std::size_t kValue = sizeof(nlohmann::json);
    static constexpr std::size_t kInlineString = 15;
    static constexpr std::size_t kHeapBlock = 16;  // allocator header of each heap block
    static constexpr std::size_t kMapNode = 32 + sizeof(std::string) + kHeapBlock; // tree links, key, header

    static std::size_t string(std::size_t length) {
        return length > kInlineString ? length + 1 + kHeapBlock : 0;
    }
    static std::size_t arrayElement() { return 2 * kValue; }
    // The parser's own copies of a number's text while it reads it: two
    // buffers, each grown by doubling. Nothing for the text of any number a
    // writer makes (at most kShortNumber characters).
    static constexpr std::size_t kShortNumber = 32;
    static std::size_t numberText(std::size_t length) { return length > kShortNumber ? 4 * length : 0; }
    static std::size_t objectMember(std::size_t keyLength) { return kMapNode + kValue + string(keyLength); }
    static std::size_t container() { return 48 + kHeapBlock; }
};

// What parsing the text of a tree would meet: the cost ProjectTreeCost
// counts for it, its deepest nesting of arrays and objects (the top container
// is 1), and its longest string or key. The writer's own check that what it
// writes reads back.
struct ProjectTreeMeasure {
    std::size_t treeBytes = 0;
    int depth = 0;
    std::size_t longestString = 0;
};
ProjectTreeMeasure measureProjectTree(const nlohmann::json& doc);

// The least that parsing the text would charge against the budget, counted
// from its bytes alone without building anything (an escape sequence counts as
// the one byte it decodes to at least): exactly the charge for JSON text
// without escapes. 0, no verdict, at a closing bracket that closes nothing
// open or the wrong kind, or at brackets nested
// deeper than maxDepth; the count stops once it passes stopAbove. The parse
// below refuses text whose count passes the budget before building a value.
std::size_t leastProjectTreeCost(std::string_view text, int maxDepth, std::size_t stopAbove);

// Parses text (a UTF-8 byte order mark and JSON whitespace may come first)
// into doc. On any status but parsed, doc is a null value and nothing of the
// refused tree is kept.
ProjectTextStatus parseProjectText(std::string_view text, const ProjectTextLimits& limits, nlohmann::json& doc);

} // namespace quenlar::engine
