// The load budget's count of a document's records: a record's parameter
// values are a copy of their part of the document, so they count what that
// part of the tree costs, wherever the record sits; the session's text and
// tags count the strings they copy.

#include "engine/model/ProjectRecordCost.h"
#include "engine/model/ProjectText.h"

#include <gtest/gtest.h>

#include <string>

namespace quenlar::engine {
namespace {

using json = nlohmann::json;

// Parameter values that cost far more than any record: nested objects and a long array.
json heavyParams() {
    json params = {{"gain", 0.5}, {"nested", {{"a", {{"b", 1}}}}}};
    json list = json::array();
    for (int i = 0; i < 5000; ++i)
        list.push_back(i);
    params["list"] = std::move(list);
    return params;
}

TEST(ProjectRecordCost, ParameterValuesCountAsTheTreeTheyCopy) {
    const json params = heavyParams();
    // What the values add to the tree beyond an empty set of values.
    const std::size_t added = measureProjectTree(params).treeBytes - measureProjectTree(json::object()).treeBytes;
    // (where the values sit, the document with the values under `key`)
    struct Case {
        const char* where;
        json (*make)(const json& values);
    };
    const Case cases[] = {
        {"a track insert", [](const json& v) {
             return json{{"tracks", {{{"id", "t"}, {"inserts", {{{"type", "gain"}, {"params", v}}}}}}}};
         }},
        {"a bus insert", [](const json& v) {
             return json{{"buses", {{{"id", "b"}, {"inserts", {{{"type", "gain"}, {"params", v}}}}}}}};
         }},
        {"a master insert", [](const json& v) {
             return json{{"masterInserts", {{{"type", "gain"}, {"params", v}}}}};
         }},
        {"a track's instrument", [](const json& v) {
             return json{{"tracks", {{{"id", "t"}, {"instrument", "synth"}, {"instrumentParams", v}}}}};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        const std::size_t empty = projectRecordBytes(c.make(json::object()));
        const std::size_t heavy = projectRecordBytes(c.make(params));
        ASSERT_GE(heavy, empty);
        EXPECT_EQ(heavy - empty, added);
    }
}

// The session's own text fields and its tags are copies of the document's
// strings too: each costs its string's heap block, each tag its string as well.
TEST(ProjectRecordCost, TheSessionsTextAndTagsCountAsTheStringsTheyCopy) {
    const std::string text(1000, 'x');
    const std::size_t block = ProjectTreeCost::string(text.size());
    ASSERT_GT(block, 0u);
    const json plain = {{"tracks", json::array()}};
    for (const char* field : {"name", "notes", "genre", "mood", "videoPath", "frameRate", "projectId"}) {
        SCOPED_TRACE(field);
        json withText = plain;
        withText[field] = text;
        EXPECT_EQ(projectRecordBytes(withText) - projectRecordBytes(plain), block);
    }
    constexpr std::size_t kTags = 300;
    json tagged = plain;
    tagged["tags"] = json::array();
    for (std::size_t i = 0; i < kTags; ++i)
        tagged["tags"].push_back(text);
    tagged["tags"].push_back(7); // not a tag: the reader skips it
    EXPECT_EQ(projectRecordBytes(tagged) - projectRecordBytes(plain), kTags * (sizeof(std::string) + block));
}

} // namespace
} // namespace quenlar::engine
