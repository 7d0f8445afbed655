#include "engine/assets/DecodeCheckServer.h"

#include "engine/assets/DecodeProgress.h"
#include "engine/assets/IsolatedDecodeCheck.h"
#include "engine/assets/SilenceWatch.h"
#include "engine/platform/ProcessRunState.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace quenlar::engine {
namespace {

using Clock = std::chrono::steady_clock;

// The child's pipe to the server, for its signs of life (child only).
int progressPipe = -1;
Clock::time_point lastSign;

// A sign of life from the child's decode, passed on at most every
// kProgressSignMs so that a long decode costs the server a few wake-ups a second.
void signProgress() {
    const Clock::time_point now = Clock::now();
    if (progressPipe < 0 || now - lastSign < std::chrono::milliseconds(IsolatedDecodeCheck::kProgressSignMs))
        return;
    lastSign = now;
    const char sign = IsolatedDecodeCheck::kProgressSign;
    ssize_t n;
    do
        n = ::write(progressPipe, &sign, 1);
    while (n < 0 && errno == EINTR);
}

// The next request, its file's descriptor in `fileFd` (-1 when it came
// without one) and its output's in request.outputFd; false when the engine
// closed its end.
bool receiveRequest(int socketFd, DecodeCheckRequest& request, int& fileFd) {
    unsigned char bytes[DecodeCheckRequest::kRequestBytes] = {};
    std::size_t have = 0;
    int passed[2] = {-1, -1};
    int count = 0;
    while (have < sizeof bytes) {
        iovec data{bytes + have, sizeof bytes - have};
        alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))];
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t got = 0;
        do
            got = ::recvmsg(socketFd, &message, MSG_CMSG_CLOEXEC);
        while (got < 0 && errno == EINTR);
        if (got <= 0) {
            for (int i = 0; i < count; ++i)
                ::close(passed[i]);
            return false;
        }
        have += static_cast<std::size_t>(got);
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
                continue;
            const std::size_t n = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < n; ++i) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
                if (count < 2)
                    passed[count++] = fd;
                else
                    ::close(fd);
            }
        }
    }
    request.kind = static_cast<char>(bytes[0]);
    std::memcpy(&request.targetRate, bytes + 8, sizeof(double));
    fileFd = passed[0];
    request.outputFd = passed[1];
    return true;
}

bool sendAll(int socketFd, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = ::send(socketFd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// The forked child: the file on its standard input, nothing else of the
// server's; it gives the server its line over `donePipe`.
[[noreturn]] void runCheck(int socketFd, int fileFd, const DecodeCheckRequest& request, int donePipe, pid_t server,
                           DecodeCheckWork work) {
    // Dies with the server (the server dies with the engine).
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != server)
        ::_exit(127);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (::dup2(fileFd, 0) != 0 || null < 0 || ::dup2(null, 1) != 1)
        ::_exit(127);
    if (socketFd > 1)
        ::close(socketFd);
    progressPipe = donePipe;
    lastSign = Clock::now();
    DecodeProgress::setListener(signProgress);
    const std::string line = work(request);
    progressPipe = -1;
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = ::write(donePipe, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ::_exit(1);
        written += static_cast<std::size_t>(n);
    }
    ::_exit(0);
}

std::string describeEnd(int status) {
    // SIGKILL comes from outside (the system short of memory, a person): the
    // check did not end, which says nothing about the file.
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        return std::string(IsolatedDecodeCheck::kUndecidedWord) + " killed\n";
    if (WIFSIGNALED(status))
        return "refused signal " + std::to_string(WTERMSIG(status)) + "\n";
    if (WIFEXITED(status))
        return "refused exit " + std::to_string(WEXITSTATUS(status)) + "\n";
    return "refused\n";
}

// Whether the child's words are one line: what the server passes on.
bool oneLine(const std::string& said) {
    return !said.empty() && said.size() < 256 && said.find('\n') == said.size() - 1;
}

// Forks the child for one request and says how it ended.
std::string checkOne(int socketFd, int fileFd, const DecodeCheckRequest& request, int timeLimitMs,
                     DecodeCheckWork work) {
    int done[2];
    if (::pipe2(done, O_CLOEXEC) != 0)
        return std::string(IsolatedDecodeCheck::kUndecidedWord) + " no pipe\n";
    const pid_t server = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(done[0]);
        runCheck(socketFd, fileFd, request, done[1], server, work);
    }
    ::close(done[1]);
    if (pid < 0) {
        ::close(done[0]);
        return std::string(IsolatedDecodeCheck::kUndecidedWord) + " no fork\n";
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeLimitMs);
    const auto remainingMs = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return static_cast<int>(std::max<long long>(left, 0));
    };
    // The child's signs of life come while it decodes, its line just before it
    // exits; the pipe's end (every copy closed) comes with its exit. A child
    // held stopped, or silent (SilenceWatch), is given up: its work did not
    // end, which says nothing about the file. Meanwhile the engine hears from
    // the server at least every kKeepAliveMs.
    std::string said;
    const char* undecided = nullptr;
    SilenceWatch silence(pid, IsolatedDecodeCheck::kChildSilenceMs, IsolatedDecodeCheck::kLongestSilenceMs);
    Clock::time_point lastSent = Clock::now();
    int stoppedLooks = 0;
    for (;;) {
        pollfd entry{done[0], POLLIN, 0};
        const int ready = ::poll(&entry, 1, std::min(remainingMs(), IsolatedDecodeCheck::kLookMs));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            if (remainingMs() == 0)
                undecided = "time limit";
            else if (processRunState(pid) == ProcessRunState::stopped ? ++stoppedLooks >= IsolatedDecodeCheck::kStoppedLooks
                                                                       : (stoppedLooks = 0, false))
                undecided = "stopped";
            else if (silence.silent())
                undecided = "silent";
            if (undecided != nullptr)
                break;
            if (Clock::now() - lastSent >= std::chrono::milliseconds(IsolatedDecodeCheck::kKeepAliveMs)) {
                if (!sendAll(socketFd, std::string(1, IsolatedDecodeCheck::kProgressSign))) {
                    undecided = "engine gone";
                    break;
                }
                lastSent = Clock::now();
            }
            continue;
        }
        char buffer[64];
        const ssize_t got = ready > 0 ? ::read(done[0], buffer, sizeof buffer) : -1;
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        silence.heard();
        stoppedLooks = 0;
        // Signs come only before the child's line, which may hold the same
        // character (a number's decimal point) and is passed on whole.
        bool moving = false;
        for (ssize_t i = 0; i < got; ++i) {
            if (buffer[i] == IsolatedDecodeCheck::kProgressSign && said.empty())
                moving = true;
            else if (said.size() < 256)
                said.push_back(buffer[i]);
        }
        // Passed on, so the engine hears that the check moves on.
        if (moving) {
            if (!sendAll(socketFd, std::string(1, IsolatedDecodeCheck::kProgressSign))) {
                undecided = "engine gone";
                break;
            }
            lastSent = Clock::now();
        }
    }
    ::close(done[0]);
    int status = 0;
    pid_t reaped = 0;
    while (undecided == nullptr) {
        reaped = ::waitpid(pid, &status, WNOHANG);
        if (reaped == pid || (reaped < 0 && errno != EINTR))
            break;
        if (remainingMs() == 0)
            undecided = "time limit";
        else
            ::usleep(200);
    }
    if (undecided != nullptr) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::string(IsolatedDecodeCheck::kUndecidedWord) + " " + undecided + "\n";
    }
    if (reaped != pid)
        return std::string(IsolatedDecodeCheck::kUndecidedWord) + " not reaped\n";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && oneLine(said))
        return said;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return "refused no line\n";
    return describeEnd(status);
}

} // namespace

int serveDecodeChecks(int socketFd, int timeLimitMs, DecodeCheckWork work) {
    // Running: the engine waits for a server's first word longer than for any other.
    if (!sendAll(socketFd, std::string(1, IsolatedDecodeCheck::kProgressSign)))
        return 1;
    for (;;) {
        DecodeCheckRequest request;
        int fileFd = -1;
        if (!receiveRequest(socketFd, request, fileFd))
            return 0;
        const std::string verdict = fileFd < 0 ? std::string("refused no file\n")
                                               : checkOne(socketFd, fileFd, request, timeLimitMs, work);
        if (fileFd >= 0)
            ::close(fileFd);
        if (request.outputFd >= 0)
            ::close(request.outputFd);
        if (!sendAll(socketFd, verdict))
            return 1;
    }
}

} // namespace quenlar::engine
