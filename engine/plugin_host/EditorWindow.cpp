/*
 * Places plugin editor windows near a front-end anchor and brings them to the front, then raises
 * them again on a timer. showEditorInNewWindow builds the window, places it with placeEditorWindow
 * and then calls showInFront. showInFront raises the window once and starts Reraise, whose
 * callback raises it again at each delay while it is visible. Both placement functions use
 * anchorDisplay. When it finds no display, the window keeps JUCE's centring or its current bounds.
 */
#include "engine/plugin_host/EditorWindow.h"

#include "engine/platform/WindowBehaviour.h"

#include <iterator>

namespace quenlar::engine {
namespace {

const juce::Displays::Display* anchorDisplay(const EditorAnchor& anchor) {
    if (!anchor.counts())
        return nullptr;
    return juce::Desktop::getInstance().getDisplays().getDisplayForRect(anchor.rect());
}

// The delays, from the first showing, at which a shown window is raised again:
// a window manager may still be placing it, or another window take the focus.
constexpr int kReraiseDelaysMs[] = {40, 250};

void bringToFront(juce::DocumentWindow& window) {
    // A window not yet on the desktop has no peer, and then the native behaviour step is skipped.
    if (auto* peer = window.getPeer())
        applyActiveSpaceBehaviour(peer->getNativeHandle());
    window.setVisible(true);
    juce::Process::makeForegroundProcess();
    window.toFront(true);
}

} // namespace

void EditorWindow::closeButtonPressed() {
    setVisible(false);
    if (onClose)
        onClose();
}

void EditorWindow::showInFront() {
    bringToFront(*this);
    reraise_.start();
}

void EditorWindow::Reraise::start() {
    // Resetting the count lets another showInFront restart the raises from the first delay.
    fired_ = 0;
    startTimer(kReraiseDelaysMs[0]);
}

void EditorWindow::Reraise::timerCallback() {
    if (window_.isVisible())
        bringToFront(window_);
    // The delays count from the first showing, so each new interval is a difference. After the 40
    // ms raise, fired_ is 1 and the timer restarts with 250 - 40 = 210 ms. After the second raise,
    // fired_ is 2, equal to the table's size, and the timer stops.
    if (++fired_ < static_cast<int>(std::size(kReraiseDelaysMs)))
        startTimer(kReraiseDelaysMs[fired_] - kReraiseDelaysMs[fired_ - 1]);
    else
        stopTimer();
}

std::unique_ptr<EditorWindow> showEditorInNewWindow(const juce::String& title, juce::AudioProcessorEditor* editor,
                                                    const EditorAnchor& anchor) {
    auto window = std::make_unique<EditorWindow>(title, juce::Colour(0xff000000), juce::DocumentWindow::closeButton, true);
    window->setUsingNativeTitleBar(true);
    window->setContentOwned(editor, true);
    window->setResizable(editor->isResizable(), false);
    placeEditorWindow(*window, editor->getWidth(), editor->getHeight(), anchor);
    window->showInFront();
    return window;
}

void placeEditorWindow(juce::DocumentWindow& window, int width, int height, const EditorAnchor& anchor) {
    // The anchor placement below uses the window's size after this call, not the raw width and
    // height.
    window.centreWithSize(width, height);
    const auto* display = anchorDisplay(anchor);
    if (display == nullptr)
        return;
    window.setBounds(boundsNearAnchor(anchor, window.getWidth(), window.getHeight(), display->userArea));
}

void ensureEditorNearAnchor(juce::DocumentWindow& window, const EditorAnchor& anchor) {
    const auto* display = anchorDisplay(anchor);
    if (display == nullptr)
        return;
    // A window already on the anchor's display stays where it is, even if it is not centred on the
    // anchor.
    if (juce::Desktop::getInstance().getDisplays().getDisplayForRect(window.getBounds()) == display)
        return;
    window.setBounds(boundsNearAnchor(anchor, window.getWidth(), window.getHeight(), display->userArea));
}

bool editorDisplayAvailable() {
    return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
}

} // namespace quenlar::engine
