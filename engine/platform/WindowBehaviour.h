#pragma once
// Lets a plugin editor window appear where the user is looking.

#include <cstdint>

namespace quenlar::engine {

// The collection-behaviour bits a shown editor window gets: "can join all
// spaces" (bit 0) and "move to active space" (bit 1) cleared, then "move to
// active space" and "full-screen auxiliary" (bit 8) set; other bits kept.
constexpr std::uint64_t activeSpaceBehaviour(std::uint64_t old) {
    return (old & ~std::uint64_t{0x3}) | std::uint64_t{0x102};
}

// Applies that behaviour to the window holding the native handle (an X11
// window id here). A null handle changes nothing. X11 windows already open on
// the current desktop and are not sticky, which is that behaviour, so nothing
// further is asked of the window manager.
void applyActiveSpaceBehaviour(void* nativeHandle);

// Makes X protocol errors (a request naming an atom the server lacks, a window
// already gone) non-fatal for the process. JUCE installs such a handler only in
// a JUCEApplication; programs that show plugin editors without one call this
// once before the first window. Without an X library it does nothing.
void keepWindowSystemErrorsNonFatal();

// Shows or hides the process's Dock icon while editor windows are open. Linux
// desktops have no Dock: nothing to do.
void setDockIconVisible(bool visible);

} // namespace quenlar::engine
