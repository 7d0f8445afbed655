/*
 * Turns a request's anchor object into an EditorAnchor and works out where a window of a given
 * size goes beside it. The parser falls back to all-zero members at each step it cannot read. The
 * placement centres the window on the anchor and then clamps it into the user area.
 */
#include "engine/plugin_host/EditorAnchor.h"

#include "bridge/JsonNumbers.h"

#include <algorithm>

namespace quenlar::engine {

EditorAnchor editorAnchorFromJson(const nlohmann::json& params) {
    EditorAnchor anchor;
    if (!params.is_object())
        return anchor;
    const auto it = params.find("anchor");
    if (it == params.end() || !it->is_object())
        return anchor;
    auto member = [&](const char* key) {
        const auto m = it->find(key);
        // A missing key or a value that is not a number gives 0, so a partly filled anchor still
        // parses.
        return m != it->end() && m->is_number() ? bridge::saturatingInt(*m) : 0;
    };
    anchor.x = member("x");
    anchor.y = member("y");
    anchor.width = member("width");
    anchor.height = member("height");
    return anchor;
}

juce::Rectangle<int> boundsNearAnchor(const EditorAnchor& anchor, int w, int h, juce::Rectangle<int> userArea) {
    // In 64 bits: anchors come from the front end and may lie anywhere.
    const long long cx = static_cast<long long>(anchor.x) + anchor.width / 2 - w / 2;
    const long long cy = static_cast<long long>(anchor.y) + anchor.height / 2 - h / 2;
    // std::max(0, ...) keeps the upper bound at or above the lower one when the window is wider
    // than the area, so the clamp always has a valid range. Example: area x 0 and width 1920, w
    // 800, anchor x 1850 and width 100: cx = 1850 + 50 - 400 = 1500, clamped to [0, 1120], which
    // gives 1120.
    const long long x = std::clamp<long long>(cx, userArea.getX(), userArea.getX() + std::max(0, userArea.getWidth() - w));
    const long long y = std::clamp<long long>(cy, userArea.getY(), userArea.getY() + std::max(0, userArea.getHeight() - h));
    // The size is cut to the area, so a window wider than the area starts at the area's left edge
    // and fills its width.
    return {static_cast<int>(x), static_cast<int>(y), std::min(w, userArea.getWidth()), std::min(h, userArea.getHeight())};
}

} // namespace quenlar::engine
