// The child-process runner against small shell and Python children: exit
// statuses, the two time limits (also after the child closed its output) on a
// clock the test drives, the child's standard input and descriptors, and
// interrupted system calls.
#include "engine/platform/CaptureSubprocess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <pthread.h>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

using namespace quenlar::engine;
using Clock = std::chrono::steady_clock;

namespace {

struct ChildRun {
    int result = 0;
    std::string output;
};

ChildRun runShell(const std::string& script, int idleMs, int hardMs) {
    ChildRun run;
    run.result = runCaptureSubprocess("/bin/sh", {"-c", script}, idleMs, hardMs, run.output);
    return run;
}

std::string countTo(int count) {
    std::string lines;
    for (int i = 0; i < count; ++i)
        lines += std::to_string(i) + "\n";
    return lines;
}

} // namespace

TEST(CaptureSubprocess, ExitStatusesAndOutput) {
    struct Case {
        const char* script;
        int result;
        const char* output;
    } cases[] = {
        {"printf 'a\\nb'", 0, "a\nb"},
        {"printf partial; exit 3", 3, "partial"},
        {"printf before; kill -SEGV $$", kSubprocessFailed, "before"},
        {"exec >&-; exit 7", 7, ""}, // closes its output, then ends
    };
    for (const Case& c : cases) {
        const ChildRun run = runShell(c.script, 5000, 20000);
        EXPECT_EQ(run.result, c.result) << c.script;
        EXPECT_EQ(run.output, c.output) << c.script;
    }
    // More than one read's worth arrives whole and in order.
    const ChildRun big = runShell("i=0; while [ $i -lt 3000 ]; do echo line$i; i=$((i+1)); done", 5000, 20000);
    ASSERT_EQ(big.result, 0);
    std::string expected;
    for (int i = 0; i < 3000; ++i)
        expected += "line" + std::to_string(i) + "\n";
    EXPECT_EQ(big.output, expected);
}

TEST(CaptureSubprocess, ProgramThatCannotRun) {
    std::string output = "stale";
    EXPECT_EQ(runCaptureSubprocess("/nonexistent/quenlar-no-such-program", {}, 1000, 1000, output), kSubprocessFailed);
    EXPECT_EQ(output, "");
    EXPECT_EQ(runCaptureSubprocess("/etc/passwd", {}, 1000, 1000, output), kSubprocessFailed); // not executable
}

namespace {

// A clock the test moves by hand and a child CPU time it sets, so the limits are
// met at moments the test chooses, however the machine schedules the runner and
// the child. It counts the runner's readings of the time.
class DrivenClock final : public SubprocessClock {
public:
    Clock::time_point now() const override {
        reads.fetch_add(1);
        return origin + std::chrono::milliseconds(ms.load());
    }
    std::int64_t childCpuNs(pid_t) const override { return cpuNs.load(); }

    const Clock::time_point origin = Clock::now();
    mutable std::atomic<long> reads{0};
    std::atomic<std::int64_t> ms{0};
    std::atomic<std::int64_t> cpuNs{0};
};

enum class ChildCpu { Still, Grows, Unknown };

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Runs a shell child under a DrivenClock on a thread of its own. The waits
// below are for states (a file, the runner's next readings of the clock); their
// minute-long bounds only keep a broken runner from hanging the test.
class DrivenRun {
public:
    DrivenRun(const std::string& script, int idleMs, int hardMs, ChildCpu cpu) : cpu_(cpu), hardMs_(hardMs) {
        if (cpu == ChildCpu::Unknown)
            clock_.cpuNs.store(-1);
        runner_ = std::thread([this, script, idleMs, hardMs] {
            result_ = runCaptureSubprocess("/bin/sh", {"-c", script}, idleMs, hardMs, output_,
                                           std::numeric_limits<std::size_t>::max(), clock_);
            done_.store(true);
        });
    }
    ~DrivenRun() {
        if (!done_.load())
            clock_.ms.store(std::int64_t{hardMs_} + 1'000'000); // past the hard limit: the child is killed
        runner_.join();
    }

    bool waitFor(const std::function<bool()>& state) const {
        const auto bound = Clock::now() + std::chrono::seconds(60);
        while (!state()) {
            if (Clock::now() > bound)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // Returns once the runner has checked its limits at the current time (or has ended): the
    // third reading from now is taken after a whole turn of its loop that began with this time.
    void settle() {
        const long from = clock_.reads.load();
        EXPECT_TRUE(waitFor([&] { return done_.load() || clock_.reads.load() >= from + 3; }))
            << "the runner stopped reading the clock";
    }
    // Moves the time to `ms` (a computing child has used 20 ms more CPU by then) and settles.
    void at(std::int64_t ms) {
        if (cpu_ == ChildCpu::Grows)
            clock_.cpuNs.fetch_add(20'000'000);
        clock_.ms.store(ms);
        settle();
    }
    bool running() const { return !done_.load(); }
    int finish(std::string& output) {
        EXPECT_TRUE(waitFor([&] { return done_.load(); })) << "the runner did not return";
        if (!done_.load())
            return -100;
        output = output_;
        return result_;
    }

private:
    DrivenClock clock_;
    ChildCpu cpu_;
    int hardMs_;
    std::atomic<bool> done_{false};
    int result_ = 0;
    std::string output_;
    std::thread runner_;
};

} // namespace

TEST(CaptureSubprocess, TimeLimits) {
    char dirTemplate[] = "/tmp/qnl-capture-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    const std::string ready = dir + "/ready";     // the child has printed what it prints first
    const std::string release = dir + "/release"; // the child may end
    const std::string backgroundPid = dir + "/background";
    // Prints 0, 1, ... as the test asks: line k once the file tick<k> exists, then acknowledges it.
    const std::string printer = "i=0; touch " + ready + "; while :; do while [ ! -e " + dir +
                                "/tick$i ]; do sleep 0.005; done; echo $i; touch " + dir + "/ack$i; i=$((i+1)); done";
    const std::string sleeps = "exec sleep 3600";
    constexpr int kStepMs = 500; // less than every idle limit below: a computing child is seen busy at each step

    struct Case {
        const char* label;
        std::string script;
        int idleMs, hardMs;
        ChildCpu cpu;
        bool signalsReady;
        int printsUntilMs; // a line at each step up to this time
        int endMs;         // the kill comes at this time, not a millisecond earlier; or the release, or 0: no steps
        bool released;
        int result;
        std::string output;
    } cases[] = {
        {"silent sleeper: idle kill", "printf started; touch " + ready + "; " + sleeps, 1000, 20000, ChildCpu::Still,
         true, 0, 1000, false, kSubprocessKilled, "started"},
        {"closed output, then sleeps: idle kill", "printf x; exec >&-; touch " + ready + "; " + sleeps, 1000, 20000,
         ChildCpu::Still, true, 0, 1000, false, kSubprocessKilled, "x"},
        {"closed output, then computes: hard kill", "exec >&-; touch " + ready + "; " + sleeps, 1000, 2500,
         ChildCpu::Grows, true, 0, 2500, false, kSubprocessKilled, ""},
        {"computes without printing: not idle",
         "touch " + ready + "; while [ ! -e " + release + " ]; do sleep 0.005; done; printf done", 1000, 20000,
         ChildCpu::Grows, true, 0, 2500, true, 0, "done"},
        {"computes past the hard limit", "touch " + ready + "; " + sleeps, 1000, 2500, ChildCpu::Grows, true, 0, 2500,
         false, kSubprocessKilled, ""},
        // Idle from the last line on: lines at 500 ... 2000, the kill at 3000.
        {"prints: idle counts from the last line", printer, 1000, 20000, ChildCpu::Still, true, 2000, 3000, false,
         kSubprocessKilled, countTo(4)},
        {"CPU time unknown: only the hard limit", "touch " + ready + "; " + sleeps, 1000, 2500, ChildCpu::Unknown,
         true, 0, 2500, false, kSubprocessKilled, ""},
        {"hard limit 0: killed at once", "printf never; " + sleeps, 1000, 0, ChildCpu::Still, false, 0, 0, false,
         kSubprocessKilled, ""},
        // A background process keeps the output open after the child ended: with the time standing
        // still, only the child's end can end the run.
        {"ended child, output held open", "sleep 3600 & echo $! > " + backgroundPid + "; printf x", 1000, 2500,
         ChildCpu::Still, false, 0, 0, false, 0, "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        for (const std::string& f : {ready, release})
            std::remove(f.c_str());
        DrivenRun run(c.script, c.idleMs, c.hardMs, c.cpu);
        if (c.signalsReady) {
            ASSERT_TRUE(run.waitFor([&] { return exists(ready); })) << "the child did not start";
            run.settle(); // what it printed first has been read
        }
        int line = 0;
        for (int t = kStepMs; t < c.endMs; t += kStepMs) {
            run.at(t);
            if (t <= c.printsUntilMs) {
                const std::string k = std::to_string(line++);
                std::ofstream(dir + "/tick" + k).put('x');
                ASSERT_TRUE(run.waitFor([&] { return exists(dir + "/ack" + k); }));
                run.settle(); // the line has been read at this time
            }
            ASSERT_TRUE(run.running()) << "ended at " << t << " ms";
        }
        if (c.endMs > 0) {
            run.at(c.endMs - 1);
            ASSERT_TRUE(run.running()) << "ended a millisecond early";
            if (c.released)
                std::ofstream(release).put('x');
            else
                run.at(c.endMs);
        }
        std::string output;
        EXPECT_EQ(run.finish(output), c.result);
        EXPECT_EQ(output, c.output);
    }
    // The background sleeper outlived the run; it is ended here.
    std::ifstream in(backgroundPid);
    pid_t background = 0;
    if (in >> background && background > 0)
        kill(background, SIGKILL);
    std::filesystem::remove_all(dir);
}

// The system clock reads a computing child's CPU time, and none once the child is gone.
TEST(CaptureSubprocess, SystemClockReadsTheChildsCpuTime) {
    const pid_t pid = startChildProcess("/bin/sh", {"-c", "while :; do :; done"}, ChildStreams{});
    ASSERT_GT(pid, 0);
    const SubprocessClock& clock = systemSubprocessClock();
    EXPECT_GE(clock.childCpuNs(pid), 0);
    const auto bound = Clock::now() + std::chrono::seconds(60);
    while (clock.childCpuNs(pid) < 20'000'000 && Clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(clock.childCpuNs(pid), 20'000'000);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(clock.childCpuNs(pid), -1);
}

TEST(CaptureSubprocess, StandardInputIsEmptyAndNoDescriptorLeaks) {
    // While this process's standard input is a pipe that stays open, a child that
    // inherited it would wait for input forever; the runner gives it /dev/null.
    int inPipe[2];
    ASSERT_EQ(pipe(inPipe), 0);
    const int savedIn = dup(0);
    ASSERT_GE(dup2(inPipe[0], 0), 0);
    const ChildRun cat = runShell("cat; echo eof", 10000, 20000);
    dup2(savedIn, 0);
    close(savedIn);
    close(inPipe[0]);
    close(inPipe[1]);
    EXPECT_EQ(cat.result, 0);
    EXPECT_EQ(cat.output, "eof\n");

    // A descriptor opened without close-on-exec is not passed on.
    const int leaky = open("/dev/null", O_RDONLY); // no O_CLOEXEC
    ASSERT_GE(leaky, 3);
    const int high = dup2(leaky, 57);
    ASSERT_EQ(high, 57);
    const std::string check = "for fd in 0 1 2 " + std::to_string(leaky) +
                              " 57; do if [ -e /proc/$$/fd/$fd ]; then printf \"$fd \"; fi; done";
    const ChildRun fds = runShell(check, 10000, 20000);
    close(leaky);
    close(high);
    EXPECT_EQ(fds.result, 0);
    EXPECT_EQ(fds.output, "0 1 2 ");
}

namespace {
std::atomic<int> usr2Heard{0};
void hearUsr2(int) { usr2Heard.fetch_add(1); }

// A mask line of /proc/<pid>/status ("SigIgn:\t0000000000001000"); bit n-1 is signal n.
unsigned long long statusMask(const std::string& status, const std::string& name) {
    const std::size_t at = status.find("\n" + name + ":\t");
    return at == std::string::npos ? ~0ULL : std::stoull(status.substr(at + name.size() + 3, 16), nullptr, 16);
}
constexpr unsigned long long bit(int sig) { return 1ULL << (sig - 1); }
} // namespace

// The child starts with no signal blocked and with the signals a program
// expects at their defaults even where this process ignores them, while an
// ignored signal of no such meaning stays ignored. What the child does on its
// way to the program leaves this process's own handlers as they were (the
// child shares this process's memory until it runs the program, and a
// sanitizer's runtime keeps its record of the handlers there).
TEST(CaptureSubprocess, AChildStartsWithDefaultSignalsAndLeavesThisProcesssHandlers) {
    struct Disposition {
        int sig;
        void (*handler)(int);
        bool ignoredInChild;
    } table[] = {
        {SIGPIPE, SIG_IGN, false},
        {SIGUSR1, SIG_IGN, false},
        {SIGTERM, SIG_IGN, false},
        {SIGWINCH, SIG_IGN, true},
        {SIGUSR2, hearUsr2, false},
    };
    struct sigaction previous[std::size(table)]{};
    for (std::size_t i = 0; i < std::size(table); ++i) {
        struct sigaction action {};
        action.sa_handler = table[i].handler;
        sigemptyset(&action.sa_mask);
        ASSERT_EQ(sigaction(table[i].sig, &action, &previous[i]), 0);
    }

    std::string status;
    const int result = runCaptureSubprocess("/bin/cat", {"/proc/self/status"}, 10000, 20000, status);
    const unsigned long long ignored = statusMask(status, "SigIgn");
    const unsigned long long blocked = statusMask(status, "SigBlk");
    struct sigaction now[std::size(table)]{};
    for (std::size_t i = 0; i < std::size(table); ++i)
        sigaction(table[i].sig, nullptr, &now[i]);
    usr2Heard.store(0);
    raise(SIGUSR2);
    const int heard = usr2Heard.load();
    for (std::size_t i = 0; i < std::size(table); ++i)
        sigaction(table[i].sig, &previous[i], nullptr);

    ASSERT_EQ(result, 0) << status;
    EXPECT_EQ(blocked, 0ULL) << status;
    for (const Disposition& d : table) {
        EXPECT_EQ((ignored & bit(d.sig)) != 0, d.ignoredInChild) << "signal " << d.sig << "\n" << status;
        const std::size_t i = static_cast<std::size_t>(&d - table);
        EXPECT_EQ(now[i].sa_handler, d.handler) << "signal " << d.sig;
    }
    EXPECT_EQ(heard, 1);
}

namespace {
std::atomic<int> interrupts{0};
void countInterrupt(int) { interrupts.fetch_add(1); }
} // namespace

TEST(CaptureSubprocess, InterruptedCallsAreRetried) {
    // A handler installed without SA_RESTART makes poll, read and waitpid fail
    // with EINTR whenever the signal lands on the runner's thread.
    struct sigaction action {};
    action.sa_handler = countInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    // The child's last part waits while a file exists, which the pester removes once it has
    // interrupted the runner often enough: however slowly the pester is scheduled, the run spans them.
    const std::string holdFile = "/tmp/qnl-capture-hold-" + std::to_string(getpid());
    std::ofstream(holdFile).put('x');
    const pthread_t runner = pthread_self();
    std::atomic<bool> stop{false};
    std::thread pester([&] {
        while (!stop.load()) {
            pthread_kill(runner, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(7));
            if (interrupts.load() > 40)
                std::remove(holdFile.c_str());
        }
    });
    const ChildRun run = runShell("printf one; sleep 0.4; printf two; while [ -e " + holdFile +
                                      " ]; do sleep 0.05; done; printf three; exit 4",
                                  60000, 120000);
    stop.store(true);
    pester.join();
    std::remove(holdFile.c_str());
    sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_GT(interrupts.load(), 20);
    EXPECT_EQ(run.result, 4);
    EXPECT_EQ(run.output, "onetwothree");
}

TEST(CaptureSubprocess, AChattyChildKeepsOnlyTheTailOfItsOutput) {
    // 3 MB of numbered lines, then a last line; the cap keeps the last 64 KiB.
    const std::size_t cap = 64 * 1024;
    const std::string script =
        "exec /usr/bin/python3 -c 'import sys\n"
        "for i in range(300000): sys.stdout.write(\"line %09d\\n\" % i)\n"
        "sys.stdout.write(\"LAST\\n\")'";
    std::string output;
    const int result = runCaptureSubprocess("/bin/sh", {"-c", script}, 20000, 60000, output, cap);
    EXPECT_EQ(result, 0);
    ASSERT_EQ(output.size(), cap);
    EXPECT_EQ(output.substr(output.size() - 20), "line 000299999\nLAST\n");

    std::string exact;
    runCaptureSubprocess("/bin/sh", {"-c", "printf 12345"}, 5000, 20000, exact, 5);
    EXPECT_EQ(exact, "12345");
    runCaptureSubprocess("/bin/sh", {"-c", "printf 1234567"}, 5000, 20000, exact, 5);
    EXPECT_EQ(exact, "34567");
}

// A child lives on after the thread that asked for it has ended (the kernel's
// parent-death signal follows the thread that started a child, and every child
// is started from the one spawner thread), with the streams it was given.
TEST(CaptureSubprocess, AChildOutlivesTheThreadThatStartedIt) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_t child = -1;
    std::thread([&] {
        child = startChildProcess("/bin/sh", {"-c", "read line; echo \"got $line\""}, ChildStreams{-1, out[1]});
    }).join();
    ::close(out[1]);
    ASSERT_GT(child, 0);
    // The starting thread is gone; the child reads its input (/dev/null: nothing) and answers on its output.
    char buffer[64] = {};
    std::string answer;
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0)
        answer.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(answer, "got \n");

    // A child that would run on is not killed by its starting thread's end.
    pid_t sleeper = -1;
    std::thread([&] { sleeper = startChildProcess("/bin/sleep", {"30"}, ChildStreams{}); }).join();
    ASSERT_GT(sleeper, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(::waitpid(sleeper, &status, WNOHANG), 0) << "the child died with the thread that started it";
    ::kill(sleeper, SIGKILL);
    ASSERT_EQ(::waitpid(sleeper, &status, 0), sleeper);
    EXPECT_TRUE(WIFSIGNALED(status));
    // A program that does not exist is not started.
    errno = 0;
    EXPECT_EQ(startChildProcess("/nonexistent/program", {}, ChildStreams{}), -1);
    EXPECT_EQ(errno, ENOENT);
}
