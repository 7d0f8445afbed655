// The child-process runner: posix_spawn, a pipe on the child's standard output,
// and a watch loop that reaps without blocking so both time limits hold until the
// child has ended. Every poll, read and waitpid is retried when a signal interrupts it.
#include "engine/platform/CaptureSubprocess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace quenlar::engine {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kPollMs = 100;
constexpr std::size_t kReadChunk = 4096;
constexpr std::int64_t kCpuProgressNs = 20'000'000;

// The child's user plus system CPU time, from its CPU-time clock or, when the
// system offers none, from /proc/<pid>/stat; -1 when neither answers.
std::int64_t childCpuTimeNs(pid_t pid) {
    clockid_t clock{};
    timespec ts{};
    if (clock_getcpuclockid(pid, &clock) == 0 && clock_gettime(clock, &ts) == 0)
        return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    std::FILE* file = std::fopen(path, "re");
    if (file == nullptr)
        return -1;
    char text[1024];
    const std::size_t size = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[size] = '\0';
    // The command name is in parentheses and may hold spaces: fields are counted after the last ')'.
    const char* p = std::strrchr(text, ')');
    if (p == nullptr)
        return -1;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // Fields 3..13 are skipped; 14 and 15 are utime and stime in clock ticks.
    if (std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
        return -1;
    const long ticks = sysconf(_SC_CLK_TCK);
    if (ticks <= 0)
        return -1;
    return static_cast<std::int64_t>((utime + stime) * (1'000'000'000ULL / static_cast<unsigned long long>(ticks)));
}

class SystemSubprocessClock final : public SubprocessClock {
public:
    Clock::time_point now() const override { return Clock::now(); }
    std::int64_t childCpuNs(pid_t pid) const override { return childCpuTimeNs(pid); }
};

pid_t waitRetrying(pid_t pid, int* status, int options) {
    pid_t r;
    do
        r = waitpid(pid, status, options);
    while (r < 0 && errno == EINTR);
    return r;
}

int pollRetrying(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do
        r = poll(&p, 1, timeoutMs);
    while (r < 0 && errno == EINTR);
    return r;
}

ssize_t readRetrying(int fd, char* buffer, std::size_t size) {
    ssize_t r;
    do
        r = read(fd, buffer, size);
    while (r < 0 && errno == EINTR);
    return r;
}

int statusToResult(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : kSubprocessFailed; }

pid_t spawnWithPipe(const std::string& exe, const std::vector<std::string>& args, int pipeWrite, int pipeRead) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The engine's standard input carries its control stream: the child must not read it.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeWrite, 1);
    posix_spawn_file_actions_addclose(&actions, pipeRead);
    // Nothing else of the engine's (device handles, plugin-host pipes, files) leaks in.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attr;
    initChildSpawnAttributes(attr);

    pid_t pid = -1;
    const int rc = posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

} // namespace

void initChildSpawnAttributes(posix_spawnattr_t& attr) {
    // The engine ignores SIGPIPE; an ignored signal would stay ignored across exec.
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGXFSZ, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
        sigaddset(&defaults, sig);
    sigset_t noneBlocked;
    sigemptyset(&noneBlocked);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &noneBlocked);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

const SubprocessClock& systemSubprocessClock() {
    static const SystemSubprocessClock clock;
    return clock;
}

int runCaptureSubprocess(const std::string& exe, const std::vector<std::string>& args, int idleTimeoutMs,
                         int hardTimeoutMs, std::string& output, std::size_t maxOutputBytes) {
    return runCaptureSubprocess(exe, args, idleTimeoutMs, hardTimeoutMs, output, maxOutputBytes,
                                systemSubprocessClock());
}

int runCaptureSubprocess(const std::string& exe, const std::vector<std::string>& args, int idleTimeoutMs,
                         int hardTimeoutMs, std::string& output, std::size_t maxOutputBytes,
                         const SubprocessClock& clock) {
    output.clear();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return kSubprocessFailed;
    const pid_t pid = spawnWithPipe(exe, args, fds[1], fds[0]);
    close(fds[1]);
    int readFd = fds[0];
    if (pid < 0) {
        close(readFd);
        return kSubprocessFailed;
    }

    const auto closeOutput = [&readFd] {
        if (readFd >= 0)
            close(readFd);
        readFd = -1;
    };
    const auto readSome = [&]() -> bool {
        char buffer[kReadChunk];
        const ssize_t got = readRetrying(readFd, buffer, sizeof buffer);
        if (got <= 0)
            return false;
        output.append(buffer, static_cast<std::size_t>(got));
        // Trimmed once it holds twice the cap, so a long stream costs linear time.
        if (output.size() > maxOutputBytes && output.size() - maxOutputBytes >= maxOutputBytes)
            output.erase(0, output.size() - maxOutputBytes);
        return true;
    };
    const auto keepTail = [&] {
        if (output.size() > maxOutputBytes)
            output.erase(0, output.size() - maxOutputBytes);
    };
    const auto killChild = [&] {
        closeOutput();
        kill(pid, SIGKILL);
        int status = 0;
        waitRetrying(pid, &status, 0);
        keepTail();
        return kSubprocessKilled;
    };

    const Clock::time_point start = clock.now();
    const Clock::time_point hardDeadline = start + milliseconds(hardTimeoutMs);
    const milliseconds idleLimit(idleTimeoutMs);
    const bool watchIdle = clock.childCpuNs(pid) >= 0;
    Clock::time_point lastActivity = start;
    std::int64_t cpuMark = 0;
    Clock::time_point t = clock.now();

    for (;;) {
        if (watchIdle) {
            const std::int64_t used = clock.childCpuNs(pid);
            if (used >= 0 && used >= cpuMark + kCpuProgressNs) {
                lastActivity = t;
                cpuMark = used;
            }
            if (t - lastActivity >= idleLimit)
                return killChild();
        }
        if (t >= hardDeadline)
            return killChild();

        if (readFd >= 0) {
            const int ready = pollRetrying(readFd, kPollMs);
            if (ready < 0) {
                closeOutput();
            } else if (ready > 0) {
                if (readSome())
                    lastActivity = t;
                else
                    closeOutput(); // end of output; the child may still run
            }
        } else {
            std::this_thread::sleep_for(milliseconds(kPollMs));
        }

        int status = 0;
        const pid_t reaped = waitRetrying(pid, &status, WNOHANG);
        if (reaped == pid) {
            // What the child wrote before it ended is still in the pipe.
            while (readFd >= 0 && clock.now() < hardDeadline && pollRetrying(readFd, 0) > 0 && readSome()) {
            }
            closeOutput();
            keepTail();
            return statusToResult(status);
        }
        if (reaped < 0) {
            closeOutput();
            keepTail();
            return kSubprocessFailed;
        }
        t = clock.now();
    }
}

} // namespace quenlar::engine
