#include "engine/platform/ProcessStdio.h"

#include "bridge/Log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace quenlar::engine {
namespace {

std::string* libraryComponent = nullptr; // set once at start-up, before any device thread

void jackError(const char* msg) {
    bridge::writeLogLine(*libraryComponent, "warning", std::string("jack: ") + (msg ? msg : ""));
}

void jackInfo(const char* msg) {
    bridge::writeLogLine(*libraryComponent, "info", std::string("jack: ") + (msg ? msg : ""));
}

void alsaError(const char* file, int line, const char* function, int err, const char* fmt, ...) {
    char text[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt ? fmt : "", args);
    va_end(args);
    (void)file;
    (void)line;
    std::string msg = std::string("alsa: ") + (function ? function : "") + ": " + text;
    if (err != 0)
        msg += " (error " + std::to_string(err) + ")";
    bridge::writeLogLine(*libraryComponent, "warning", msg);
}

} // namespace

int claimStdoutForFrames() {
    int framesFd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (framesFd < 0)
        return STDOUT_FILENO;
    std::fflush(stdout);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    // A pipe's buffer grows to 1 MiB (the unprivileged limit by default), so a
    // whole session state passes in a few wake-ups of the reader rather than
    // a hundred; anything else refuses the request, which changes nothing.
    ::fcntl(framesFd, F_SETPIPE_SZ, 1 << 20);
    return framesFd;
}

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void routeLibraryMessagesToLog(const std::string& component) {
    if (libraryComponent == nullptr)
        libraryComponent = new std::string(component);
    // Both libraries are reached through the loader, as the device code does:
    // when one is absent there is nothing to route.
    if (void* jack = ::dlopen("libjack.so.0", RTLD_LAZY | RTLD_GLOBAL)) {
        using SetFn = void (*)(void (*)(const char*));
        if (auto setError = reinterpret_cast<SetFn>(::dlsym(jack, "jack_set_error_function")))
            setError(jackError);
        if (auto setInfo = reinterpret_cast<SetFn>(::dlsym(jack, "jack_set_info_function")))
            setInfo(jackInfo);
    }
    if (void* alsa = ::dlopen("libasound.so.2", RTLD_LAZY | RTLD_GLOBAL)) {
        using Handler = void (*)(const char*, int, const char*, int, const char*, ...);
        using SetFn = int (*)(Handler);
        if (auto setHandler = reinterpret_cast<SetFn>(::dlsym(alsa, "snd_lib_error_set_handler")))
            setHandler(alsaError);
    }
}

} // namespace quenlar::engine
