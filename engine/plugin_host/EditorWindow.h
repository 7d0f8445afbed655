#pragma once
// The top-level window a plugin editor is shown in (in the engine for
// in-process plugins, in the plugin host for sandboxed ones), and the three
// ways windows are placed and raised. Message thread only.

#include "engine/plugin_host/EditorAnchor.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace quenlar::engine {

// A DocumentWindow whose close button hides it and then tells its owner. It
// owns the timer that raises it again after it is shown, so nothing outlives it.
class EditorWindow : public juce::DocumentWindow {
public:
    using juce::DocumentWindow::DocumentWindow;

    std::function<void()> onClose;

    void closeButtonPressed() override;

    // Shows, raises and focuses the window, and once more 40 ms and 250 ms
    // later while it is still visible.
    void showInFront();

private:
    // Raises the window again at each of its delays, then stops; stopped when
    // the window goes.
    class Reraise : public juce::Timer {
    public:
        explicit Reraise(EditorWindow& window) : window_(window) {}
        void start();
        void timerCallback() override;

    private:
        EditorWindow& window_;
        int fired_ = 0;
    };
    Reraise reraise_{*this};
};

inline constexpr const char* kNoEditorMessage = "Plugin has no editor.";
inline constexpr const char* kNoDisplayMessage =
    "Plugin editors need a display: no X display is available (DISPLAY unset or unreachable).";

// A window titled `title` that owns `editor` (a plugin's editor, not null):
// black, a close button only, the native title bar, resizable exactly when the
// editor is, sized to the editor and placed near the anchor, then shown in front.
std::unique_ptr<EditorWindow> showEditorInNewWindow(const juce::String& title, juce::AudioProcessorEditor* editor,
                                                    const EditorAnchor& anchor);

// Sizes a new window to width x height, centred on the main display or, when
// the anchor counts and a display holds it, centred on the anchor inside that
// display's user area.
void placeEditorWindow(juce::DocumentWindow& window, int width, int height, const EditorAnchor& anchor);

// Moves an existing window onto the anchor's display (centred on the anchor,
// same size) when it is on another display; otherwise leaves it where it is.
void ensureEditorNearAnchor(juce::DocumentWindow& window, const EditorAnchor& anchor);

// Whether the desktop has a display to show windows on (an X display here).
bool editorDisplayAvailable();

} // namespace quenlar::engine
