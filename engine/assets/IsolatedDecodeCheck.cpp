#include "engine/assets/IsolatedDecodeCheck.h"

#include "engine/platform/CaptureSubprocess.h"

#include <juce_core/juce_core.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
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
    int timeLimitMs = IsolatedDecodeCheck::kTimeLimitMs;
    std::map<FileIdentity, bool> verdicts;
};

CheckState& state() {
    static CheckState* shared = new CheckState();   // used until the process ends
    return *shared;
}

std::atomic<std::int64_t> checksStarted{0};

using Clock = std::chrono::steady_clock;

enum class Outcome { passed, failed, notRun };

// The running checker server (quenlar-audio-check --serve) and the engine's end
// of its socket. One request at a time: callers of any thread queue on the
// mutex (a check takes a fork and a decode, milliseconds).
struct Server {
    std::mutex mutex;
    pid_t pid = -1;
    int socket = -1;
    std::string checker;   // what it was started with
    int timeLimitMs = 0;
};

Server& server() {
    static Server* shared = new Server();   // used until the process ends
    return *shared;
}

std::atomic<std::int64_t> serversStarted{0};
std::atomic<pid_t> runningServer{-1};

// Ends the server (if any) and reaps it. Under the server's mutex.
void stopServer(Server& s) {
    if (s.socket >= 0)
        ::close(s.socket);
    if (s.pid > 0) {
        ::kill(s.pid, SIGKILL);
        int status = 0;
        while (::waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    s.socket = -1;
    s.pid = -1;
    runningServer.store(-1, std::memory_order_relaxed);
}

// Starts the server for `checker` unless it runs already. Under the mutex.
bool ensureServer(Server& s, const std::string& checker, int timeLimitMs) {
    if (s.pid > 0 && (s.checker != checker || s.timeLimitMs != timeLimitMs))
        stopServer(s);
    if (s.pid > 0)
        return true;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return false;
    const pid_t pid =
        startChildProcess(checker, {"--serve", std::to_string(timeLimitMs)}, ChildStreams{ends[1], ends[1]});
    ::close(ends[1]);
    if (pid < 0) {
        ::close(ends[0]);
        return false;
    }
    s.pid = pid;
    s.socket = ends[0];
    s.checker = checker;
    s.timeLimitMs = timeLimitMs;
    serversStarted.fetch_add(1, std::memory_order_relaxed);
    runningServer.store(pid, std::memory_order_relaxed);
    return true;
}

bool sendFile(int socketFd, int fd) {
    char byte = 'c';
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
    ssize_t sent = 0;
    do
        sent = ::sendmsg(socketFd, &message, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    return sent == 1;
}

// The server's one-line answer; false when none came (the server ended, or
// said nothing within `waitMs`).
bool readAnswer(int socketFd, int waitMs, std::string& answer) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    answer.clear();
    while (answer.empty() || answer.back() != '\n') {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd entry{socketFd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(left, 0)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        char c = 0;
        const ssize_t got = ::recv(socketFd, &c, 1, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0 || answer.size() > 256)
            return false;
        answer.push_back(c);
    }
    return true;
}

// Has the server check the descriptor's file. A server that ended since the
// last check (killed, out of memory) is started again, and the request made
// once more on the new one: a server that fails twice in a row says nothing
// about the file.
Outcome runChecker(const std::string& checker, int timeLimitMs, int fd) {
    checksStarted.fetch_add(1, std::memory_order_relaxed);
    Server& s = server();
    std::lock_guard lock(s.mutex);
    // The server bounds each check by the time limit; beyond that and a margin
    // the server itself is taken for stuck.
    const int answerWaitMs = timeLimitMs + 10'000;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!ensureServer(s, checker, timeLimitMs))
            return Outcome::notRun;
        std::string answer;
        if (sendFile(s.socket, fd) && readAnswer(s.socket, answerWaitMs, answer))
            return answer == IsolatedDecodeCheck::kCheckedLine ? Outcome::passed : Outcome::failed;
        stopServer(s);
    }
    return Outcome::notRun;
}

} // namespace

void IsolatedDecodeCheck::enable(const std::string& checkerPath, int timeLimitMs) {
    CheckState& s = state();
    std::lock_guard lock(s.mutex);
    s.enabled = true;
    s.checker = checkerPath;
    s.timeLimitMs = timeLimitMs;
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
    int timeLimitMs = 0;
    {
        std::lock_guard lock(s.mutex);
        if (!s.enabled)
            return true;
        checker = s.checker;
        timeLimitMs = s.timeLimitMs;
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
    // Not under the verdicts' mutex: a check may take seconds, and two threads
    // checking one file at once only both have it checked.
    // A checker that could not be started (or ended under the request) says
    // nothing about the file: no verdict is kept, and the next probe or load
    // tries again.
    const Outcome outcome = runChecker(checker, timeLimitMs, fd);
    if (outcome == Outcome::notRun)
        return false;
    std::lock_guard lock(s.mutex);
    s.verdicts[identity] = outcome == Outcome::passed;
    return outcome == Outcome::passed;
}

std::int64_t IsolatedDecodeCheck::checksRun() {
    return checksStarted.load(std::memory_order_relaxed);
}

std::int64_t IsolatedDecodeCheck::serverStarts() {
    return serversStarted.load(std::memory_order_relaxed);
}

pid_t IsolatedDecodeCheck::serverPid() {
    return runningServer.load(std::memory_order_relaxed);
}

} // namespace quenlar::engine
