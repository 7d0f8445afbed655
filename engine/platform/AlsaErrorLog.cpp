/*
 * Installs a handler that formats each ALSA library error as ALSA would print it and writes it as
 * one warning log line.
 */
#include "engine/platform/AlsaErrorLog.h"

#include "bridge/Log.h"

#include <alsa/asoundlib.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace quenlar::platform {
namespace {

// ALSA's own format, "ALSA lib <file>:<line>:(<function>) <text>[: <error>]", as one log line.
void logAlsaError(const char* file, int line, const char* function, int err, const char* fmt, ...) {
    char text[512];
    va_list args;
    va_start(args, fmt);
    // Text longer than 511 characters is cut off by vsnprintf; the head is capped at 255
    // characters the same way.
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    char head[256];
    std::snprintf(head, sizeof head, "ALSA lib %s:%i:(%s) ", file != nullptr ? file : "?", line,
                  function != nullptr ? function : "?");
    std::string message = std::string(head) + text;
    // A non-zero err appends ALSA's description of that code after a colon.
    if (err != 0)
        message += std::string(": ") + snd_strerror(err);
    bridge::writeLogLine("engine.main", "warning", message);
}

} // namespace

void routeAlsaErrorsToLog() noexcept { snd_lib_error_set_handler(&logAlsaError); }

} // namespace quenlar::platform
