// The bounded project-text parser: the tree it builds is the one nlohmann's
// own parser builds, and text that is no object, nests too deep or would cost
// more than the budget is refused with nothing kept.

#include "engine/model/ProjectText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenlar::engine {
namespace {

using json = nlohmann::json;
using Cost = ProjectTreeCost;

constexpr std::size_t kRoomy = std::size_t{1} << 26;

// An object holding arrays nested so that the text is `depth` levels deep in all.
std::string nested(int depth) {
    if (depth == 1)
        return "{}";
    return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

TEST(ProjectText, BuildsTheTreeTheLibraryBuilds) {
    const std::vector<std::string> texts = {
        "{}",
        "{\"schemaVersion\": 24, \"tracks\": [{\"id\": \"t\", \"gain\": 0.5, \"clips\": []}], \"x\": null}",
        "{\"a\": 1, \"a\": [true, false, -3, 18446744073709551615, 1.5e-3], \"b\": {\"c\": {}}}",
        "{\"long key that needs the heap\": \"a string far longer than any inline buffer\"}",
        "\xEF\xBB\xBF \r\n\t{\"after a byte order mark\": \"\xC3\xA9\"}",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        json doc;
        ASSERT_EQ(parseProjectText(text, {512, kRoomy, kRoomy}, doc), ProjectTextStatus::parsed);
        EXPECT_EQ(doc, json::parse(text));
    }
}

TEST(ProjectText, RefusesWhatIsNoBoundedObject) {
    const std::string bigString(1000, 'x');
    struct Case {
        std::string text;
        ProjectTextLimits limits;
        ProjectTextStatus status;
    };
    const std::vector<Case> cases = {
        {"", {512, kRoomy, kRoomy}, ProjectTextStatus::notAnObject},
        {"   ", {512, kRoomy, kRoomy}, ProjectTextStatus::notAnObject},
        {"[1, 1, 1]", {512, kRoomy, kRoomy}, ProjectTextStatus::notAnObject},
        {"[1, 1, 1", {512, kRoomy, kRoomy}, ProjectTextStatus::notAnObject},
        {"\"{}\"", {512, kRoomy, kRoomy}, ProjectTextStatus::notAnObject},
        {"1", {512, kRoomy, kRoomy}, ProjectTextStatus::notAnObject},
        {"{", {512, kRoomy, kRoomy}, ProjectTextStatus::notJson},
        {"{\"a\": 1,}", {512, kRoomy, kRoomy}, ProjectTextStatus::notJson},
        {"{} {}", {512, kRoomy, kRoomy}, ProjectTextStatus::notJson},
        {"{} // note", {512, kRoomy, kRoomy}, ProjectTextStatus::notJson},
        {"{\"a\": 1e999}", {512, kRoomy, kRoomy}, ProjectTextStatus::notJson},
        {nested(8), {7, kRoomy, kRoomy}, ProjectTextStatus::tooDeep},
        {nested(600), {512, kRoomy, kRoomy}, ProjectTextStatus::tooDeep},
        // A refusal on the way in wins over the syntax error the text would meet later.
        {nested(8) + "garbage", {7, kRoomy, kRoomy}, ProjectTextStatus::tooDeep},
        {"{\"s\": \"" + bigString + "\"}", {512, 1000, kRoomy}, ProjectTextStatus::tooLarge},
        {"{\"a\": [1 2]}", {512, kRoomy, kRoomy}, ProjectTextStatus::notJson},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        json doc = json::object({{"left", "over"}});
        EXPECT_EQ(parseProjectText(c.text, c.limits, doc), c.status);
        EXPECT_TRUE(doc.is_null());
    }
}

TEST(ProjectText, DepthLimitCountsTheTopLevelObject) {
    for (int depth : {1, 2, 7, 512}) {
        SCOPED_TRACE(depth);
        json doc;
        EXPECT_EQ(parseProjectText(nested(depth), {depth, kRoomy, kRoomy}, doc), ProjectTextStatus::parsed);
        EXPECT_EQ(parseProjectText(nested(depth + 1), {depth, kRoomy, kRoomy}, doc), ProjectTextStatus::tooDeep);
        EXPECT_TRUE(doc.is_null());
    }
}

// The budget holds exactly the cost the definition gives a tree, and one byte less refuses it.
TEST(ProjectText, BudgetIsTheTreeCost) {
    const std::string longText(40, 's');
    const std::string longKey(20, 'k');
    struct Case {
        std::string text;
        std::size_t cost;
    };
    const std::vector<Case> cases = {
        {"{}", Cost::container()},
        {"{\"a\": 1}", Cost::container() + Cost::objectMember(1)},
        {"{\"a\": [1, 2, 3]}", 2 * Cost::container() + Cost::objectMember(1) + 3 * Cost::arrayElement()},
        {"{\"" + longKey + "\": \"" + longText + "\"}",
         Cost::container() + Cost::objectMember(longKey.size()) + Cost::string(longText.size())},
        {"{\"a\": [[], {\"b\": \"short\"}, \"" + longText + "\"]}",
         Cost::container() + Cost::objectMember(1) + Cost::container() + 2 * (Cost::container() + Cost::arrayElement()) +
             Cost::objectMember(1) + Cost::arrayElement() + Cost::string(longText.size())},
        // A repeated key is charged each time: the parser cannot know the first value goes.
        {"{\"a\": 1, \"a\": 2}", Cost::container() + 2 * Cost::objectMember(1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        json doc;
        EXPECT_EQ(parseProjectText(c.text, {512, c.cost, kRoomy}, doc), ProjectTextStatus::parsed);
        EXPECT_EQ(doc, json::parse(c.text));
        EXPECT_EQ(parseProjectText(c.text, {512, c.cost - 1, kRoomy}, doc), ProjectTextStatus::tooLarge);
        EXPECT_TRUE(doc.is_null());
    }
}

// The string limit holds for values and keys alike, at any depth.
TEST(ProjectText, StringsAndKeysStopAtTheirLimit) {
    const std::string text(300, 't');
    const std::vector<std::string> documents = {
        "{\"name\": \"" + text + "\"}",
        "{\"" + text + "\": 1}",
        "{\"tracks\": [{\"clips\": [\"" + text + "\"]}]}",
    };
    for (const std::string& document : documents) {
        SCOPED_TRACE(document);
        json doc;
        EXPECT_EQ(parseProjectText(document, {512, kRoomy, text.size()}, doc), ProjectTextStatus::parsed);
        EXPECT_EQ(doc, json::parse(document));
        EXPECT_EQ(parseProjectText(document, {512, kRoomy, text.size() - 1}, doc), ProjectTextStatus::tooLarge);
        EXPECT_TRUE(doc.is_null());
    }
}

// An array of many ones is charged per element, so the refusal comes after the
// budget's worth of elements whatever the length of the text.
TEST(ProjectText, LongArraysStopAtTheBudget) {
    std::string text = "{\"pad\": [1";
    for (int i = 1; i < 100000; ++i)
        text += ",1";
    text += "]}";
    const std::size_t fixed = 2 * Cost::container() + Cost::objectMember(3);
    json doc;
    EXPECT_EQ(parseProjectText(text, {512, fixed + 100000 * Cost::arrayElement(), kRoomy}, doc), ProjectTextStatus::parsed);
    EXPECT_EQ(doc["pad"].size(), 100000u);
    EXPECT_EQ(parseProjectText(text, {512, fixed + 99999 * Cost::arrayElement(), kRoomy}, doc), ProjectTextStatus::tooLarge);
    EXPECT_TRUE(doc.is_null());
}

} // namespace
} // namespace quenlar::engine

namespace quenlar::engine {
namespace {

// What the writer measures of a tree is what the parser would meet reading
// its text: the cost the budget must hold (exactly: one byte less refuses),
// the depth the limit must allow and the longest string.
TEST(ProjectText, MeasureOfATreeIsWhatItsParseMeets) {
    const std::string longText(40, 's');
    const std::string longKey(20, 'k');
    const std::vector<std::string> texts = {
        "{}",
        "{\"a\": [1, 2, 3]}",
        "{\"" + longKey + "\": \"" + longText + "\"}",
        "{\"a\": [[], {\"b\": \"short\"}, \"" + longText + "\"], \"c\": {\"d\": [null, true, 1.5]}}",
        nested(9),
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const json tree = json::parse(text);
        const ProjectTreeMeasure measure = measureProjectTree(tree);
        json doc;
        EXPECT_EQ(parseProjectText(text, {measure.depth, measure.treeBytes, measure.longestString}, doc),
                  ProjectTextStatus::parsed);
        EXPECT_EQ(doc, tree);
        EXPECT_EQ(parseProjectText(text, {measure.depth, measure.treeBytes - 1, measure.longestString}, doc),
                  ProjectTextStatus::tooLarge);
        EXPECT_EQ(parseProjectText(text, {measure.depth - 1, measure.treeBytes, measure.longestString}, doc),
                  ProjectTextStatus::tooDeep);
        if (measure.longestString > 0) {
            EXPECT_EQ(parseProjectText(text, {measure.depth, measure.treeBytes, measure.longestString - 1}, doc),
                      ProjectTextStatus::tooLarge);
        }
    }
    EXPECT_EQ(measureProjectTree(json::parse(nested(9))).depth, 9);
    EXPECT_EQ(measureProjectTree(json::parse("{\"" + longKey + "\": \"" + longText + "\"}")).longestString,
              longText.size());
}

} // namespace
} // namespace quenlar::engine

namespace quenlar::engine {
namespace {

// The count over the bytes is what the parse charges, exactly for text without
// escapes and never more with them, so a text it puts over the budget is one
// the parse would refuse too; it gives no verdict where the parse would refuse
// for another reason.
TEST(ProjectText, CountOverTheBytesIsTheLeastTheParseCharges) {
    const std::string longText(40, 's');
    struct Case {
        std::string text;
        bool exact; // no escapes: the count is the charge itself
    };
    const std::vector<Case> cases = {
        {"{}", true},
        {"\xEF\xBB\xBF {\"a\": [1, -2.5e3, true, null, \"x\"]}", true},
        {"{\"k\": {\"" + longText + "\": \"" + longText + "\", \"n\": [[], {}, [false]]}}", true},
        {"{\"" + longText + "\\n\": \"\\u00e9" + longText + "\\ud83d\\ude00\"}", false},
        {"{\"e\": \"" + std::string(14, 'q') + "\\\"\\\\\"}", true}, // 16 bytes once decoded: a heap string
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::size_t charge = measureProjectTree(json::parse(c.text)).treeBytes;
        const std::size_t count = leastProjectTreeCost(c.text, 512, kRoomy);
        if (c.exact)
            EXPECT_EQ(count, charge);
        else
            EXPECT_LT(count, charge);
        EXPECT_GT(count, 0u);
        // The whole charge as the budget: parsed, so the count refused nothing it should not.
        json doc;
        EXPECT_EQ(parseProjectText(c.text, {512, charge, kRoomy}, doc), ProjectTextStatus::parsed);
        EXPECT_EQ(doc, json::parse(c.text));
        // One byte of budget less than the count: refused, and nothing built.
        EXPECT_EQ(parseProjectText(c.text, {512, count - 1, kRoomy}, doc), ProjectTextStatus::tooLarge);
        EXPECT_TRUE(doc.is_null());
    }

    // A long number costs the parser's copies of its text (what a written
    // tree never holds): counted over the bytes and charged by the parse alike,
    // so a number far longer than any writer makes is refused before it is read.
    for (const std::size_t digits : {ProjectTreeCost::kShortNumber, std::size_t{40}, std::size_t{100000}}) {
        SCOPED_TRACE(digits);
        const std::string text = "{\"n\": 0." + std::string(digits - 2, '5') + "}";
        const std::size_t tree = measureProjectTree(json::parse(text)).treeBytes;
        const std::size_t count = leastProjectTreeCost(text, 512, kRoomy);
        EXPECT_EQ(count, tree + ProjectTreeCost::numberText(digits));
        EXPECT_EQ(ProjectTreeCost::numberText(digits), digits > ProjectTreeCost::kShortNumber ? 4 * digits : 0);
        json doc;
        EXPECT_EQ(parseProjectText(text, {512, count, kRoomy}, doc), ProjectTextStatus::parsed);
        EXPECT_EQ(parseProjectText(text, {512, count - 1, kRoomy}, doc), ProjectTextStatus::tooLarge);
        EXPECT_TRUE(doc.is_null());
    }

    const std::vector<std::pair<std::string, int>> noVerdict = {
        {"{\"a\": [1, 2}]}", 512}, // a bracket of the wrong kind
        {"{\"a\": 1}}", 512},      // a bracket closing nothing
        {nested(9), 8},            // deeper than allowed: the parse says too deep
    };
    for (const auto& [text, depth] : noVerdict) {
        SCOPED_TRACE(text);
        EXPECT_EQ(leastProjectTreeCost(text, depth, kRoomy), 0u);
    }
    json doc;
    EXPECT_EQ(parseProjectText(nested(9), {8, kRoomy, kRoomy}, doc), ProjectTextStatus::tooDeep);

    // The count stops soon after it passes the limit it is given.
    std::string many = "{\"pad\": [1";
    for (int i = 1; i < 100000; ++i)
        many += ",1";
    many += "]}";
    const std::size_t stop = 1000 * Cost::arrayElement();
    const std::size_t stopped = leastProjectTreeCost(many, 512, stop);
    EXPECT_GT(stopped, stop);
    EXPECT_LE(stopped, stop + Cost::arrayElement() + Cost::container());
}

} // namespace
} // namespace quenlar::engine
