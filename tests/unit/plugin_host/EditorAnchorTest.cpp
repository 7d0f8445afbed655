// Reading the editor anchor of a request, and placing a window near it.
#include "engine/plugin_host/EditorAnchor.h"

#include <gtest/gtest.h>

namespace quenlar::engine {
namespace {

TEST(EditorAnchor, ReadFromTheRequestsAnchorObject) {
    struct Case {
        const char* label;
        nlohmann::json params;
        int x, y, width, height;
    };
    const Case cases[] = {
        {"integers", {{"anchor", {{"x", 10}, {"y", -20}, {"width", 300}, {"height", 200}}}}, 10, -20, 300, 200},
        {"fractions cut towards zero", {{"anchor", {{"x", 1.9}, {"y", -1.9}, {"width", 2.5}, {"height", 3.99}}}},
         1, -1, 2, 3},
        {"absent and mistyped members", {{"anchor", {{"x", "5"}, {"width", 40}}}}, 0, 0, 40, 0},
        {"anchor not an object", {{"anchor", {1, 2, 3, 4}}}, 0, 0, 0, 0},
        {"no anchor", nlohmann::json::object(), 0, 0, 0, 0},
        {"params not an object", nlohmann::json::array(), 0, 0, 0, 0},
        {"beyond int", {{"anchor", {{"x", 1e300}, {"y", -1e300}, {"width", 1}, {"height", 1}}}},
         2147483647, -2147483647 - 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const EditorAnchor a = editorAnchorFromJson(c.params);
        EXPECT_EQ(a.x, c.x);
        EXPECT_EQ(a.y, c.y);
        EXPECT_EQ(a.width, c.width);
        EXPECT_EQ(a.height, c.height);
    }
    EXPECT_FALSE((EditorAnchor{0, 0, 0, 10}).counts());
    EXPECT_FALSE((EditorAnchor{0, 0, 10, -1}).counts());
    EXPECT_TRUE((EditorAnchor{0, 0, 1, 1}).counts());
}

TEST(EditorAnchor, WindowsAreCentredOnTheAnchorInsideTheUserArea) {
    // A second display to the right of a 1920-wide first one, its menu bar 25 px high.
    const juce::Rectangle<int> user(1920, 25, 1440, 875);
    struct Case {
        const char* label;
        EditorAnchor anchor;
        int w, h;
        juce::Rectangle<int> expected;
    };
    const Case cases[] = {
        // Centre (2200 + 50, 300 + 40) minus half the window (200, 150).
        {"centred on the anchor", {2200, 300, 100, 80}, 400, 300, {2050, 190, 400, 300}},
        // x would be 3300 + 10 - 200 = 3110; the largest x keeping 400 px inside is 1920 + 1440 - 400.
        {"pushed left at the right edge", {3300, 300, 20, 20}, 400, 300, {2960, 160, 400, 300}},
        {"pushed down below the menu bar", {2500, 0, 20, 20}, 400, 300, {2310, 25, 400, 300}},
        // Taller than the user area: placed at its top, height shrunk to it.
        {"taller than the display", {2500, 400, 20, 20}, 400, 1200, {2310, 25, 400, 875}},
        // Halvings cut towards zero: 7 / 2 = 3 and 5 / 2 = 2.
        {"odd sizes", {2000, 100, 7, 7}, 5, 5, {2001, 101, 5, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(boundsNearAnchor(c.anchor, c.w, c.h, user), c.expected);
    }
}

} // namespace
} // namespace quenlar::engine
