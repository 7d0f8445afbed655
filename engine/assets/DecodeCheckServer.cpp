#include "engine/assets/DecodeCheckServer.h"

#include "engine/assets/IsolatedDecodeCheck.h"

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

// The next request's descriptor; -1 with `closed` set when the engine closed
// its end, -1 alone for a request that came without one.
int receiveFile(int socketFd, bool& closed) {
    closed = false;
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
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
        closed = true;
        return -1;
    }
    int fd = -1;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
            continue;
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int passed = -1;
            std::memcpy(&passed, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
            if (fd < 0)
                fd = passed;
            else
                ::close(passed);
        }
    }
    return fd;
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
// server's; it tells the server it got to the end over `donePipe`.
[[noreturn]] void runCheck(int socketFd, int fileFd, int donePipe, pid_t server, void (*check)()) {
    // Dies with the server (the server dies with the engine).
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != server)
        ::_exit(127);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (::dup2(fileFd, 0) != 0 || null < 0 || ::dup2(null, 1) != 1)
        ::_exit(127);
    if (socketFd > 1)
        ::close(socketFd);
    check();
    const char* line = IsolatedDecodeCheck::kCheckedLine;
    const std::size_t length = std::strlen(line);
    ::_exit(::write(donePipe, line, length) == static_cast<ssize_t>(length) ? 0 : 1);
}

std::string describeEnd(int status) {
    if (WIFSIGNALED(status))
        return "refused signal " + std::to_string(WTERMSIG(status)) + "\n";
    if (WIFEXITED(status))
        return "refused exit " + std::to_string(WEXITSTATUS(status)) + "\n";
    return "refused\n";
}

// Forks the child for one file and says how it ended.
std::string checkOne(int socketFd, int fileFd, int timeLimitMs, void (*check)()) {
    int done[2];
    if (::pipe2(done, O_CLOEXEC) != 0)
        return "refused no pipe\n";
    const pid_t server = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(done[0]);
        runCheck(socketFd, fileFd, done[1], server, check);
    }
    ::close(done[1]);
    if (pid < 0) {
        ::close(done[0]);
        return "refused no fork\n";
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeLimitMs);
    const auto remainingMs = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return static_cast<int>(std::max<long long>(left, 0));
    };
    // The child's line comes just before it exits; the pipe's end (every copy
    // closed) comes with its exit.
    std::string said;
    bool timedOut = false;
    for (;;) {
        pollfd entry{done[0], POLLIN, 0};
        const int ready = ::poll(&entry, 1, remainingMs());
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            timedOut = true;
            break;
        }
        char buffer[64];
        const ssize_t got = ready > 0 ? ::read(done[0], buffer, sizeof buffer) : -1;
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        if (said.size() < 256)
            said.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(done[0]);
    int status = 0;
    pid_t reaped = 0;
    while (!timedOut) {
        reaped = ::waitpid(pid, &status, WNOHANG);
        if (reaped == pid || (reaped < 0 && errno != EINTR))
            break;
        if (remainingMs() == 0)
            timedOut = true;
        else
            ::usleep(200);
    }
    if (timedOut) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return "refused time limit\n";
    }
    if (reaped != pid)
        return "refused\n";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && said == IsolatedDecodeCheck::kCheckedLine)
        return IsolatedDecodeCheck::kCheckedLine;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return "refused no line\n";
    return describeEnd(status);
}

} // namespace

int serveDecodeChecks(int socketFd, int timeLimitMs, void (*check)()) {
    for (;;) {
        bool closed = false;
        const int fileFd = receiveFile(socketFd, closed);
        if (closed)
            return 0;
        const std::string verdict =
            fileFd < 0 ? std::string("refused no file\n") : checkOne(socketFd, fileFd, timeLimitMs, check);
        if (fileFd >= 0)
            ::close(fileFd);
        if (!sendAll(socketFd, verdict))
            return 1;
    }
}

} // namespace quenlar::engine
