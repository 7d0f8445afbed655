#include "engine/platform/ProcessRunState.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace quenlar::engine;

namespace {

// Whether the child's state becomes `wanted` within a generous bound (a
// signal reaches a process a moment after kill returns).
bool becomes(pid_t pid, ProcessRunState wanted) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        if (processRunState(pid) == wanted)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return processRunState(pid) == wanted;
}

// A child asleep in pause() under a name that holds the parentheses and the
// spaces of a state field, so that only the last ')' of the line finds the
// state. Killed and reaped when the test ends, however it ends.
struct SleepingChild {
    pid_t pid = ::fork();
    bool reaped = false;
    SleepingChild() {
        if (pid == 0) {
            ::prctl(PR_SET_NAME, "x) T (y");
            for (;;)
                ::pause();
        }
    }
    ~SleepingChild() {
        if (pid > 0 && !reaped) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

TEST(ProcessRunState, ThisProcessRuns) { EXPECT_EQ(processRunState(::getpid()), ProcessRunState::running); }

TEST(ProcessRunState, NoProcessIsGone) {
    EXPECT_EQ(processRunState(0), ProcessRunState::gone);
    EXPECT_EQ(processRunState(-1), ProcessRunState::gone);
}

TEST(ProcessRunState, AChildReadsRunningStoppedRunningAgainThenGone) {
    SleepingChild sleeper;
    const pid_t child = sleeper.pid;
    ASSERT_GT(child, 0);
    // Asleep in pause() is running: it goes on by itself when something comes.
    EXPECT_TRUE(becomes(child, ProcessRunState::running));
    ::kill(child, SIGSTOP);
    EXPECT_TRUE(becomes(child, ProcessRunState::stopped));
    ::kill(child, SIGCONT);
    EXPECT_TRUE(becomes(child, ProcessRunState::running));
    ::kill(child, SIGSTOP);
    ASSERT_TRUE(becomes(child, ProcessRunState::stopped));
    // Killed while stopped: a zombie until reaped, then no process at all.
    ::kill(child, SIGKILL);
    EXPECT_TRUE(becomes(child, ProcessRunState::gone));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    sleeper.reaped = true;
    EXPECT_EQ(processRunState(child), ProcessRunState::gone);
}

} // namespace
