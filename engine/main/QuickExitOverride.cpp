// The engine program's own _exit() and _Exit(). The program exports both, so
// that code loaded into the engine (a plugin made or probed in process) that
// calls either reaches these rather than the C library's, and an end the
// engine did not decide on never reads as a clean one (UnplannedExit). The
// C library's own exit() does not come here; the exit hooks see that one.

#include "engine/platform/UnplannedExit.h"

#include <cstdlib>
#include <unistd.h>

extern "C" {

void _exit(int status) { quenlar::engine::UnplannedExit::quickExit(status); }

void _Exit(int status) noexcept { quenlar::engine::UnplannedExit::quickExit(status); }

} // extern "C"
