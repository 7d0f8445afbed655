#include "engine/platform/ProcessActivity.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace quenlar::engine {
namespace {

// The fields after the name of a /proc stat line ("pid (comm) S ppid ..."):
// the name may hold spaces and parentheses, so they start after the last ')'.
bool readStatFields(const std::string& path, std::string& fields) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[1024];
    ssize_t n;
    do
        n = ::read(fd, text, sizeof text - 1);
    while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0)
        return false;
    text[n] = '\0';
    const char* close = std::strrchr(text, ')');
    if (close == nullptr || close[1] != ' ')
        return false;
    fields = close + 2;
    return true;
}

} // namespace

ProcessActivity processActivity(pid_t pid) {
    ProcessActivity activity;
#if defined(__linux__)
    if (pid <= 0)
        return activity;
    const std::string base = "/proc/" + std::to_string(pid);
    std::string fields;
    if (!readStatFields(base + "/stat", fields))
        return activity;
    // state is field 3, utime 14 and stime 15 (counted from 1 with the pid):
    // the 1st, 12th and 13th after the name. The process's line sums its threads.
    const char* at = fields.c_str();
    long long ticks = 0;
    for (int field = 1; field <= 13 && *at != '\0'; ++field) {
        char* end = nullptr;
        if (field == 12 || field == 13)
            ticks += std::strtoll(at, &end, 10);
        at = std::strchr(at, ' ');
        if (at == nullptr)
            break;
        ++at;
    }
    const long perSecond = ::sysconf(_SC_CLK_TCK);
    activity.cpuMs = perSecond > 0 ? ticks * 1000 / perSecond : 0;
    activity.known = true;
    if (DIR* threads = ::opendir((base + "/task").c_str())) {
        while (const dirent* entry = ::readdir(threads)) {
            if (entry->d_name[0] == '.')
                continue;
            std::string thread;
            if (readStatFields(base + "/task/" + entry->d_name + "/stat", thread) && !thread.empty() &&
                thread[0] == 'R') {
                activity.runnable = true;
                break;
            }
        }
        ::closedir(threads);
    }
#else
    (void)pid;
#endif
    return activity;
}

} // namespace quenlar::engine
