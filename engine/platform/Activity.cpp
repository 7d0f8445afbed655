/*
 * Lowers this thread's timer slack to 1 ns once and remembers the success; a failed prctl leaves
 * the flag clear, so a later call tries again.
 */
#include "engine/platform/Activity.h"

#include <sys/prctl.h>

namespace quenlar::engine {
namespace {
bool activityHeld = false; // main thread only
}

bool holdLatencyCriticalActivity(const char* /*reason*/) {
    if (activityHeld)
        return true;
    if (::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) != 0)
        return false;
    activityHeld = true;
    return true;
}

} // namespace quenlar::engine
