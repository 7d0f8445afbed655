/*
 * Two of the editor-window helpers ask nothing of the system here; the third makes X errors
 * non-fatal through a handler set in a libX11 loaded at run time.
 */
#include "engine/platform/WindowBehaviour.h"

#include <dlfcn.h>

namespace quenlar::engine {

void applyActiveSpaceBehaviour(void* nativeHandle) {
    if (nativeHandle == nullptr)
        return;
}

namespace {

// Xlib's error handler type, without including Xlib: int (Display*, XErrorEvent*).
using XErrorHandlerFn = int (*)(void*, void*);

// Returning instead of exiting is what keeps the error non-fatal, since Xlib's default handler
// ends the process.
int ignoreXError(void*, void*) { return 0; }

} // namespace

void keepWindowSystemErrorsNonFatal() {
    void* x11 = ::dlopen("libX11.so.6", RTLD_LAZY | RTLD_GLOBAL);
    if (x11 == nullptr)
        return;
    using SetFn = XErrorHandlerFn (*)(XErrorHandlerFn);
    if (auto setHandler = reinterpret_cast<SetFn>(::dlsym(x11, "XSetErrorHandler")))
        setHandler(ignoreXError);
}

void setDockIconVisible(bool visible) { (void)visible; }

} // namespace quenlar::engine
