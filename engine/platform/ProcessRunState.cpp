#include "engine/platform/ProcessRunState.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace quenlar::engine {

ProcessRunState processRunState(pid_t pid) {
#if defined(__linux__)
    if (pid <= 0)
        return ProcessRunState::gone;
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return ProcessRunState::gone;
    // "pid (comm) S ...": the name may hold spaces and parentheses, so the
    // state is the first field after the last ')'. The name is at most 64
    // bytes, so the state lies well within the first 512.
    char text[512];
    ssize_t n;
    do
        n = ::read(fd, text, sizeof text - 1);
    while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0)
        return ProcessRunState::gone;
    text[n] = '\0';
    const char* close = std::strrchr(text, ')');
    if (close == nullptr || close[1] != ' ' || close[2] == '\0')
        return ProcessRunState::gone;
    switch (close[2]) {
    case 'T':
    case 't':
        return ProcessRunState::stopped;
    case 'Z':
    case 'X':
    case 'x':
        return ProcessRunState::gone;
    default:
        return ProcessRunState::running;
    }
#else
    (void)pid;
    return ProcessRunState::running;
#endif
}

} // namespace quenlar::engine
