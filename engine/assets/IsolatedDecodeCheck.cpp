#include "engine/assets/IsolatedDecodeCheck.h"

#include "engine/platform/CaptureSubprocess.h"

#include <juce_core/juce_core.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

namespace quenlar::engine {
namespace {

// Which file a verdict is about: a rewrite changes the size or the
// modification time, a replacement the inode.
using FileIdentity = std::tuple<std::uint64_t, std::uint64_t, std::int64_t, std::int64_t, std::int64_t>;

struct CheckState {
    std::mutex mutex;
    bool enabled = false;
    std::string checker;
    std::map<FileIdentity, bool> verdicts;
};

CheckState& state() {
    static CheckState* shared = new CheckState();   // used until the process ends
    return *shared;
}

std::atomic<std::int64_t> checksStarted{0};

using Clock = std::chrono::steady_clock;

int waitNoHang(pid_t pid, int& status) {
    pid_t got = 0;
    do
        got = ::waitpid(pid, &status, WNOHANG);
    while (got < 0 && errno == EINTR);
    return got;
}

enum class Outcome { passed, failed, notRun };

// Runs the checker on the descriptor (its standard input) and reads its verdict.
Outcome runChecker(const std::string& checker, int fd) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return Outcome::notRun;
    checksStarted.fetch_add(1, std::memory_order_relaxed);
    const pid_t pid = startChildProcess(checker, {}, ChildStreams{fd, pipeFds[1]});
    ::close(pipeFds[1]);
    if (pid < 0) {
        ::close(pipeFds[0]);
        return Outcome::notRun;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(IsolatedDecodeCheck::kTimeLimitMs);
    const auto remainingMs = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return static_cast<int>(std::max<long long>(left, 0));
    };

    // Output first (the child writes its one line just before it exits), then
    // the exit itself; past the time limit the child is killed.
    std::string output;
    bool timedOut = false;
    for (;;) {
        pollfd entry{pipeFds[0], POLLIN, 0};
        const int ready = ::poll(&entry, 1, remainingMs());
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            timedOut = true;
            break;
        }
        char buffer[256];
        const ssize_t got = ready > 0 ? ::read(pipeFds[0], buffer, sizeof buffer) : -1;
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        if (output.size() < 1024)
            output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipeFds[0]);

    int status = 0;
    int reaped = 0;
    while (!timedOut && (reaped = waitNoHang(pid, status)) == 0) {
        if (remainingMs() == 0) {
            timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (timedOut) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return Outcome::failed;
    }
    const bool passed = reaped == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                        output == IsolatedDecodeCheck::kCheckedLine;
    return passed ? Outcome::passed : Outcome::failed;
}

} // namespace

void IsolatedDecodeCheck::enable(const std::string& checkerPath) {
    CheckState& s = state();
    std::lock_guard lock(s.mutex);
    s.enabled = true;
    s.checker = checkerPath;
}

bool IsolatedDecodeCheck::enableBesideThisProgram() {
    const juce::File checker =
        juce::File::getSpecialLocation(juce::File::currentExecutableFile).getSiblingFile(kCheckerName);
    const bool found = checker.existsAsFile();
    enable(found ? checker.getFullPathName().toStdString() : std::string());
    return found;
}

bool IsolatedDecodeCheck::enabled() {
    CheckState& s = state();
    std::lock_guard lock(s.mutex);
    return s.enabled;
}

bool IsolatedDecodeCheck::passes(int fd) {
    CheckState& s = state();
    std::string checker;
    {
        std::lock_guard lock(s.mutex);
        if (!s.enabled)
            return true;
        checker = s.checker;
    }
    struct stat info {};
    if (checker.empty() || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    const FileIdentity identity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                                static_cast<std::int64_t>(info.st_size), static_cast<std::int64_t>(info.st_mtim.tv_sec),
                                static_cast<std::int64_t>(info.st_mtim.tv_nsec)};
    {
        std::lock_guard lock(s.mutex);
        if (const auto found = s.verdicts.find(identity); found != s.verdicts.end())
            return found->second;
    }
    // Not under the mutex: a check may take seconds, and two threads checking
    // one file at once only both run the checker.
    // A checker that could not be started says nothing about the file: no
    // verdict is kept, and the next probe or load tries again.
    const Outcome outcome = runChecker(checker, fd);
    if (outcome == Outcome::notRun)
        return false;
    std::lock_guard lock(s.mutex);
    s.verdicts[identity] = outcome == Outcome::passed;
    return outcome == Outcome::passed;
}

std::int64_t IsolatedDecodeCheck::checksRun() {
    return checksStarted.load(std::memory_order_relaxed);
}

} // namespace quenlar::engine
