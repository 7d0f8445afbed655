#pragma once
// Where the front end wants a plugin editor to appear: a screen rectangle the
// editor opens centred on, on the display that holds it.

#include <juce_graphics/juce_graphics.h>
#include <nlohmann/json.hpp>

namespace quenlar::engine {

// A rectangle in JUCE desktop coordinates; counts only when width and height are both above 0.
struct EditorAnchor {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool counts() const { return width > 0 && height > 0; }
    juce::Rectangle<int> rect() const { return {x, y, width, height}; }
};

// The `anchor` object of a request's params: members x, y, width, height as
// integers (fractions cut towards zero, an absent or non-number member 0); all
// zero when params or its anchor is no object.
EditorAnchor editorAnchorFromJson(const nlohmann::json& params);

// Bounds of a window of size w x h centred on the anchor's centre, pushed
// inside the display's user area and shrunk to it where larger.
juce::Rectangle<int> boundsNearAnchor(const EditorAnchor& anchor, int w, int h, juce::Rectangle<int> userArea);

} // namespace quenlar::engine
