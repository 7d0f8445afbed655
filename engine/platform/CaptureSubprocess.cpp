// The child-process runner: children started from one spawner thread with a
// parent-death signal, a pipe on the child's standard output,
// and a watch loop that reaps without blocking so both time limits hold until the
// child has ended. Every poll, read and waitpid is retried when a signal interrupts it.
#include "engine/platform/CaptureSubprocess.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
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

// What the started child needs, prepared before it exists: it shares the
// spawner's memory until it has called execve, so it allocates nothing.
struct ChildSetup {
    const char* exe = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    ChildStreams streams;
    pid_t engine = -1;
    int error = 0; // set by the child when it cannot start the program
};

// The child between clone and execve runs on a borrowed stack in the
// spawner's memory, with the spawner's thread-local data, while the spawner
// waits. It makes system calls directly and calls nothing else: a sanitizer's
// runtime wraps the C library's calls (sigaction, open, dup2, _exit ...) and
// would record them in its tables of the engine, which the child shares; and it
// is left uninstrumented, as those tables must not hear of its stack either
// (AddressSanitizer's no-return bookkeeping before _exit would warn of a stack
// switch; ThreadSanitizer's function entries would move the spawner's shadow stack).
// Clang 14 still instruments a function marked only
// disable_sanitizer_instrumentation for AddressSanitizer and UBSan (checks,
// fake stack frames, the no-return call), so each sanitizer is named too.
#if defined(__clang__)
#define QUENLAR_CHILD_CODE \
    __attribute__((disable_sanitizer_instrumentation, no_sanitize("address", "thread", "undefined")))
#else
#define QUENLAR_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined")))
#endif

// The kernel's own sigaction record (handler, flags, restorer, mask), which
// rt_sigaction reads and writes.
struct KernelSigaction {
    void (*handler)(int) = SIG_DFL;
    unsigned long flags = 0;
    void (*restorer)() = nullptr;
    unsigned long mask = 0;
};

// Puts `fd` on `target` for the program (cleared close-on-exec when it is already there).
QUENLAR_CHILD_CODE inline bool placeStream(int fd, int target) {
    if (fd == target)
        return syscall(SYS_fcntl, fd, F_SETFD, 0) == 0;
    return syscall(SYS_dup3, fd, target, 0) == target;
}

[[noreturn]] QUENLAR_CHILD_CODE inline void childFails() {
    for (;;)
        syscall(SYS_exit_group, 127);
}

QUENLAR_CHILD_CODE int childMain(void* arg) {
    ChildSetup& setup = *static_cast<ChildSetup*>(arg);
    // The engine ignores SIGPIPE (an ignored signal would stay ignored across
    // exec) and handles others; no handler of the engine may run here either.
    for (int sig = 1; sig < NSIG; ++sig) {
        KernelSigaction current;
        if (sig == SIGKILL || sig == SIGSTOP ||
            syscall(SYS_rt_sigaction, sig, nullptr, &current, sizeof current.mask) != 0)
            continue;
        const bool resetIgnored = sig == SIGPIPE || sig == SIGXFSZ || sig == SIGINT || sig == SIGQUIT ||
                                  sig == SIGTERM || sig == SIGHUP || sig == SIGCHLD || sig == SIGUSR1 ||
                                  sig == SIGUSR2 || sig == SIGALRM;
        if (current.handler != SIG_DFL && (current.handler != SIG_IGN || resetIgnored)) {
            const KernelSigaction defaultAction;
            syscall(SYS_rt_sigaction, sig, &defaultAction, nullptr, sizeof defaultAction.mask);
        }
    }
    // Dies with the engine; an engine that ended before this line is no longer the parent.
    if (syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || syscall(SYS_getppid) != setup.engine) {
        setup.error = ESRCH;
        childFails();
    }
    int input = setup.streams.input;
    // The engine's standard input carries its control stream: the child must not read it.
    if (input < 0)
        input = static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY | O_CLOEXEC));
    if (input < 0 || !placeStream(input, 0) ||
        (setup.streams.output >= 0 && !placeStream(setup.streams.output, 1))) {
        setup.error = errno;
        childFails();
    }
    // Nothing else of the engine's (device handles, plugin-host pipes, files) leaks in.
    if (syscall(SYS_close_range, 3, ~0U, 0) != 0)
        closefrom(3); // a kernel without close_range: the C library's own fallback (no runtime wraps it)
    const unsigned long none = 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
    syscall(SYS_execve, setup.exe, setup.argv, setup.envp);
    setup.error = errno;
    childFails();
}

// The C library's clone. A sanitizer's runtime may put a clone of its own in
// front of it: ThreadSanitizer's treats every clone as a fork and runs its
// after-fork steps in the child too, which with the memory shared leave the
// runtime's state for the spawner thread broken (the process then ends on the
// runtime's internal check). The child above touches nothing the runtime keeps.
using CloneFunction = int (*)(int (*)(void*), void*, int, void*, ...);

CloneFunction libraryClone() {
    static const CloneFunction found = [] {
        void* next = dlsym(RTLD_NEXT, "clone");
        return next != nullptr ? reinterpret_cast<CloneFunction>(next) : &::clone;
    }();
    return found;
}

constexpr std::size_t kChildStackBytes = 64 * 1024;

// Starts one child on the calling thread, which must have every signal blocked
// (a handler must not run on the borrowed stack). The clone shares memory and
// suspends this thread until the child has called execve or ended, as
// posix_spawn does, so no memory of the engine is copied.
pid_t startOnThisThread(ChildSetup& setup) {
    void* stack = mmap(nullptr, kChildStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                       -1, 0);
    if (stack == MAP_FAILED)
        return -1;
    setup.engine = getpid();
    setup.error = 0;
    const pid_t pid = libraryClone()(childMain, static_cast<char*>(stack) + kChildStackBytes,
                                     CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
    const int cloneError = errno;
    munmap(stack, kChildStackBytes);
    if (pid < 0) {
        errno = cloneError;
        return -1;
    }
    if (setup.error != 0) {
        int status = 0;
        waitRetrying(pid, &status, 0);
        errno = setup.error;
        return -1;
    }
    return pid;
}

// The thread every child is started from. It is never ended (nor destroyed),
// so children live until they end or the engine does.
class Spawner {
public:
    static Spawner& instance() {
        static Spawner* spawner = new Spawner();
        return *spawner;
    }

    pid_t start(ChildSetup& setup) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!running_) {
            errno = EAGAIN;
            return -1;
        }
        Job job{&setup};
        queue_.push_back(&job);
        wake_.notify_all();
        done_.wait(lock, [&job] { return job.finished; });
        errno = job.error;
        return job.pid;
    }

private:
    struct Job {
        ChildSetup* setup;
        pid_t pid = -1;
        int error = 0;
        bool finished = false;
    };

    Spawner() {
        libraryClone(); // looked up once, before any child is started
        // The thread starts with every signal blocked and keeps it so.
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        try {
            std::thread(&Spawner::run, this).detach();
            running_ = true;
        } catch (const std::system_error&) {
            running_ = false;
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }

    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return !queue_.empty(); });
            Job* job = queue_.front();
            queue_.pop_front();
            lock.unlock();
            job->pid = startOnThisThread(*job->setup);
            job->error = job->pid < 0 ? errno : 0;
            lock.lock();
            job->finished = true;
            done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<Job*> queue_;
    bool running_ = false;
};

} // namespace

pid_t startChildProcess(const std::string& exe, const std::vector<std::string>& args, ChildStreams streams) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ChildSetup setup;
    setup.exe = exe.c_str();
    setup.argv = argv.data();
    setup.envp = environ;
    setup.streams = streams;
    return Spawner::instance().start(setup);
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
    const pid_t pid = startChildProcess(exe, args, ChildStreams{-1, fds[1]});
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
