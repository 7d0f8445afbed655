// The child-process runner against small shell and Python children: exit
// statuses, the two time limits (also after the child closed its output), the
// child's standard input and descriptors, and interrupted system calls.
#include "engine/platform/CaptureSubprocess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <pthread.h>
#include <sys/wait.h>
#include <string>
#include <thread>
#include <unistd.h>

using namespace quenlar::engine;
using Clock = std::chrono::steady_clock;

namespace {

struct ChildRun {
    int result = 0;
    std::string output;
    double seconds = 0.0;
};

ChildRun runShell(const std::string& script, int idleMs, int hardMs) {
    ChildRun run;
    const auto start = Clock::now();
    run.result = runCaptureSubprocess("/bin/sh", {"-c", script}, idleMs, hardMs, run.output);
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return run;
}

// Keeps one processor busy for `seconds` without printing, then prints "done".
std::string busyFor(double seconds) {
    return "exec /usr/bin/python3 -c 'import time\nt = time.monotonic() + " + std::to_string(seconds) +
           "\nwhile time.monotonic() < t: pass\nprint(\"done\")'";
}

// Prints 0, 1, ... count - 1 on lines of their own, one every `seconds`, using no CPU in between.
std::string printsEvery(double seconds, int count) {
    return "exec /usr/bin/python3 -c 'import time\nfor i in range(" + std::to_string(count) +
           "):\n    print(i, flush=True)\n    time.sleep(" + std::to_string(seconds) + ")'";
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

TEST(CaptureSubprocess, TimeLimits) {
    const std::string pidFile = "/tmp/qnl-capture-background-" + std::to_string(getpid());
    struct Case {
        const char* label;
        std::string script;
        int idleMs, hardMs;
        int result;
        std::string output;
        double atLeastSeconds; // the kill or the natural end comes no earlier
    } cases[] = {
        // The limits leave a loaded machine seconds to start a shell or Python and to schedule a
        // computing child; each case still runs past the limit it shows is not applied.
        {"silent sleeper: idle kill", "printf started; exec sleep 30", 2500, 20000, kSubprocessKilled, "started", 2.5},
        {"closed output, then sleeps: idle kill", "printf x; exec >&-; exec sleep 30", 2500, 20000, kSubprocessKilled,
         "x", 2.5},
        {"closed output, then computes: hard kill", "exec >&-; " + busyFor(30), 1500, 4000, kSubprocessKilled, "",
         4.0},
        {"computes without printing: not idle", busyFor(3.0), 1000, 20000, 0, "done\n", 3.0},
        {"computes past the hard limit", busyFor(30), 1500, 3000, kSubprocessKilled, "", 3.0},
        {"prints every 0.1 s: never idle", printsEvery(0.1, 30), 1000, 20000, 0, countTo(30), 3.0},
        {"hard limit 0: killed at once", "printf never; exec sleep 30", 1000, 0, kSubprocessKilled, "", 0.0},
        // A background process keeps the output open after the child ended: the child's end counts.
        {"ended child, output held open", "sleep 30 & echo $! > " + pidFile + "; printf x", 10000, 20000, 0, "x",
         0.0},
    };
    for (const Case& c : cases) {
        const ChildRun run = runShell(c.script, c.idleMs, c.hardMs);
        EXPECT_EQ(run.result, c.result) << c.label;
        EXPECT_EQ(run.output, c.output) << c.label;
        EXPECT_GE(run.seconds, c.atLeastSeconds) << c.label;
        // The children sleep or compute for 30 s when not killed: well below that means they were.
        EXPECT_LT(run.seconds, 20.0) << c.label;
    }
    // The background sleeper outlived the run; it is ended here.
    std::ifstream in(pidFile);
    pid_t background = 0;
    if (in >> background && background > 0)
        kill(background, SIGKILL);
    std::remove(pidFile.c_str());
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
