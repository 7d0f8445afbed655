#include "engine/assets/SilenceWatch.h"

#include "engine/platform/ProcessActivity.h"

namespace quenlar::engine {

SilenceWatch::SilenceWatch(pid_t pid, int silenceMs, int longestMs)
    : pid_(pid), silenceMs_(silenceMs), longestMs_(longestMs) {
    heard();
}

void SilenceWatch::heard() {
    since_ = std::chrono::steady_clock::now();
    cpuMsAtSign_ = processActivity(pid_).cpuMs;
}

bool SilenceWatch::silent() const {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since_).count();
    if (elapsed < silenceMs_)
        return false;
    if (elapsed >= longestMs_)
        return true;
    // Runnable with less than a third of the silence in CPU time: it waits for
    // a CPU, and would be heard if it got one.
    const ProcessActivity activity = processActivity(pid_);
    return !(activity.known && activity.runnable && (activity.cpuMs - cpuMsAtSign_) * 3 < elapsed);
}

} // namespace quenlar::engine
