#include "engine/assets/IsolatedDecodeCheck.h"

#include "engine/assets/DecodeCheckServer.h"
#include "engine/assets/DecodedSamplePipe.h"
#include "engine/assets/SilenceWatch.h"
#include "engine/platform/CaptureSubprocess.h"
#include "engine/platform/FileIdentity.h"
#include "engine/platform/ProcessRunState.h"

#include <juce_core/juce_core.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <optional>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

namespace quenlar::engine {
namespace {

// Which file a verdict is about: only a regular file has one.
bool identify(int fd, FileIdentity& identity) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    identity = FileIdentity::of(info);
    return true;
}

struct CheckState {
    std::mutex mutex;
    bool enabled = false;
    std::string checker;
    int timeLimitMs = IsolatedDecodeCheck::kTimeLimitMs;
    // Each answer about a file under its identity, kept with the identity it
    // was given for: it stands while the file holds that content
    // (FileIdentity::sameContentAs; no hash is taken, so any status change,
    // a metadata one included, asks a child again).
    template <typename Answer>
    using Answers = std::map<FileIdentity, std::pair<FileIdentity, Answer>>;
    Answers<bool> verdicts;
    // What a child measured of a file with its length: a probe of a file seen
    // before asks no child again.
    Answers<IsolatedDecodeCheck::Measured> measures;
};

CheckState& state() {
    static CheckState* shared = new CheckState();   // used until the process ends
    return *shared;
}

std::atomic<std::int64_t> checksStarted{0};

using Clock = std::chrono::steady_clock;

// notRun: the check did not end (no checker, or one given up): no verdict.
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
    bool heard = false;    // whether it said anything since it started (it is then running)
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
    s.heard = false;
    serversStarted.fetch_add(1, std::memory_order_relaxed);
    runningServer.store(pid, std::memory_order_relaxed);
    return true;
}

// Sends one request: its kind and target rate, the file's descriptor and,
// when there is one, the output's.
bool sendRequest(int socketFd, char kind, double targetRate, int fd, int outputFd) {
    unsigned char bytes[DecodeCheckRequest::kRequestBytes] = {};
    bytes[0] = static_cast<unsigned char>(kind);
    std::memcpy(bytes + 8, &targetRate, sizeof(double));
    iovec data{bytes, sizeof bytes};
    const int fds[2] = {fd, outputFd};
    const std::size_t count = outputFd >= 0 ? 2 : 1;
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(count * sizeof(int));
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(count * sizeof(int));
    std::memcpy(CMSG_DATA(header), fds, count * sizeof(int));
    ssize_t sent = 0;
    do
        sent = ::sendmsg(socketFd, &message, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(sizeof bytes);
}

enum class Heard {
    answer,  // the server's one-line answer
    ended,   // its end of the socket closed: it ended (or was killed)
    givenUp, // it said nothing (not even a sign of the check's progress) for
             // kServerSilenceMs, was seen stopped on kStoppedLooks looks in a
             // row, or the wait passed `waitMs`
};

// Waits for the server's answer to the request just sent, taking what the
// child sends down `samples` (when given) meanwhile.
Heard readAnswer(Server& s, int waitMs, std::string& answer, DecodedSamplePipe* samples) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    // A server not heard from since its start may still be loading its
    // libraries (seconds on a loaded machine): it has longer.
    SilenceWatch silence(s.pid, s.heard ? IsolatedDecodeCheck::kServerSilenceMs : IsolatedDecodeCheck::kServerStartMs,
                         IsolatedDecodeCheck::kLongestSilenceMs);
    int stoppedLooks = 0;
    answer.clear();
    while (answer.empty() || answer.back() != '\n') {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return Heard::givenUp;
        pollfd entries[2] = {{s.socket, POLLIN, 0}, {samples != nullptr ? samples->readEnd() : -1, POLLIN, 0}};
        const int ready =
            ::poll(entries, 2, static_cast<int>(std::min<long long>(left, IsolatedDecodeCheck::kLookMs)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return Heard::ended;
        // Samples arriving: taken at once, so the child never waits on a full pipe.
        if (entries[1].revents != 0) {
            if (!samples->readAvailable() || (entries[1].revents & POLLIN) == 0)
                samples = nullptr;   // nothing more to take from it now (finish() takes the rest)
            if (entries[0].revents == 0)
                continue;
        }
        if (ready == 0) {
            if (processRunState(s.pid) == ProcessRunState::stopped) {
                if (++stoppedLooks >= IsolatedDecodeCheck::kStoppedLooks)
                    return Heard::givenUp;
            } else {
                stoppedLooks = 0;
            }
            if (silence.silent())
                return Heard::givenUp;
            continue;
        }
        char buffer[64];
        const ssize_t got = ::recv(s.socket, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0)
            return Heard::ended;
        silence.setSilenceMs(IsolatedDecodeCheck::kServerSilenceMs);
        silence.heard();
        s.heard = true;
        stoppedLooks = 0;
        for (ssize_t i = 0; i < got; ++i) {
            if (buffer[i] == IsolatedDecodeCheck::kProgressSign && answer.empty())
                continue;
            if (answer.size() > 256)
                return Heard::givenUp;
            answer.push_back(buffer[i]);
            // One request at a time: nothing follows the answer's line.
            if (buffer[i] == '\n' && i + 1 < got)
                return Heard::givenUp;
        }
    }
    return Heard::answer;
}

// The server's answer to one request about the descriptor's file; empty when
// the work did not end (no checker, a server given up, or its own answer
// undecided). A server that ended since the last request (killed, out of
// memory) is started again, and the request made once more on the new one: a
// server that fails twice in a row says nothing about the file. A server
// given up (stopped, silent) is ended, not asked again: it held this request
// long enough.
std::optional<std::string> runChecker(const std::string& checker, int timeLimitMs, char kind, double targetRate,
                                      int fd, int outputFd, DecodedSamplePipe* samples = nullptr) {
    checksStarted.fetch_add(1, std::memory_order_relaxed);
    Server& s = server();
    std::lock_guard lock(s.mutex);
    // The server bounds each check by the time limit; beyond that and a margin
    // the server itself is taken for stuck.
    const int answerWaitMs = timeLimitMs + 10'000;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!ensureServer(s, checker, timeLimitMs))
            return std::nullopt;
        std::string answer;
        // Each attempt sends the samples down a pipe of its own.
        if (samples != nullptr && !samples->open())
            return std::nullopt;
        const bool sent = sendRequest(s.socket, kind, targetRate, fd, samples != nullptr ? samples->writeEnd() : outputFd);
        if (samples != nullptr)
            samples->closeWriteEnd();
        const Heard heard = sent ? readAnswer(s, answerWaitMs, answer, samples) : Heard::ended;
        if (heard == Heard::answer) {
            if (answer.rfind(std::string(IsolatedDecodeCheck::kUndecidedWord) + " ", 0) == 0)
                return std::nullopt;
            return answer;
        }
        stopServer(s);
        if (heard == Heard::givenUp)
            return std::nullopt;
    }
    return std::nullopt;
}

// The checker and its time limit while the check is on; false when it is off.
bool checkerToUse(std::string& checker, int& timeLimitMs) {
    CheckState& s = state();
    std::lock_guard lock(s.mutex);
    checker = s.checker;
    timeLimitMs = s.timeLimitMs;
    return s.enabled;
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
    FileIdentity identity;
    if (checker.empty() || !identify(fd, identity))
        return false;
    {
        std::lock_guard lock(s.mutex);
        if (const auto found = s.verdicts.find(identity);
            found != s.verdicts.end() && found->second.first.sameContentAs(identity))
            return found->second.second;
    }
    // Not under the verdicts' mutex: a check may take seconds, and two threads
    // checking one file at once only both have it checked.
    // A checker that could not be started, ended under the request or was
    // given up says nothing about the file: no verdict is kept, and the next
    // probe or load tries again. So does a check of a file written meanwhile.
    const std::optional<std::string> answer =
        runChecker(checker, timeLimitMs, DecodeCheckRequest::kCheck, 0.0, fd, -1);
    const Outcome outcome = !answer                                        ? Outcome::notRun
                            : *answer == IsolatedDecodeCheck::kCheckedLine ? Outcome::passed
                                                                           : Outcome::failed;
    FileIdentity after;
    if (outcome == Outcome::notRun || !identify(fd, after) || !after.sameStatus(identity))
        return false;
    std::lock_guard lock(s.mutex);
    s.verdicts[identity] = {identity, outcome == Outcome::passed};
    return outcome == Outcome::passed;
}

bool IsolatedDecodeCheck::measure(int fd, bool withLength, Measured& measured) {
    std::string checker;
    int timeLimitMs = 0;
    if (!checkerToUse(checker, timeLimitMs) || checker.empty())
        return false;
    CheckState& s = state();
    FileIdentity identity;
    const bool known = withLength && identify(fd, identity);
    if (known) {
        std::lock_guard lock(s.mutex);
        if (const auto found = s.measures.find(identity);
            found != s.measures.end() && found->second.first.sameContentAs(identity)) {
            measured = found->second.second;
            return true;
        }
    }
    const auto answer = runChecker(checker, timeLimitMs,
                                   withLength ? DecodeCheckRequest::kMeasure : DecodeCheckRequest::kMeasureHeader,
                                   0.0, fd, -1);
    char word[16] = {};
    long long frames = -1;
    measured.linksDiffer = answer && *answer == kLinksDifferLine;
    if (!answer || std::sscanf(answer->c_str(), "%15s %d %lf %lld %f", word, &measured.channels,
                               &measured.sampleRate, &frames, &measured.sampleLimit) != 5 ||
        std::strcmp(word, kMeasuredWord) != 0)
        return false;
    measured.frames = frames;
    const bool valid = measured.channels >= 1 && measured.channels <= kMaxChannels &&
                       std::isfinite(measured.sampleRate) && measured.sampleRate > 0.0 &&
                       (withLength ? frames >= 0 : frames == -1) && measured.sampleLimit > 0.0f;
    // Kept only for a file that did not change while the child measured it.
    FileIdentity after;
    if (valid && known && identify(fd, after) && after.sameStatus(identity)) {
        std::lock_guard lock(s.mutex);
        s.measures[identity] = {identity, measured};
    }
    return valid;
}

namespace {

// What a child's answer to a decode says it made; false when it made nothing.
bool readDecoded(const std::optional<std::string>& answer, IsolatedDecodeCheck::Decoded& decoded) {
    char word[16] = {};
    long long frames = 0;
    decoded.linksDiffer = answer && *answer == IsolatedDecodeCheck::kLinksDifferLine;
    decoded.outputLimited = answer && *answer == IsolatedDecodeCheck::kOutputLimitedLine;
    if (!answer || std::sscanf(answer->c_str(), "%15s %d %lld %lf %lf", word, &decoded.channels, &frames,
                               &decoded.sampleRate, &decoded.sourceRate) != 5 ||
        std::strcmp(word, IsolatedDecodeCheck::kDecodedWord) != 0)
        return false;
    decoded.frames = frames;
    return decoded.channels >= 1 && decoded.channels <= IsolatedDecodeCheck::kMaxChannels && frames >= 1 &&
           frames <= INT_MAX && std::isfinite(decoded.sampleRate) && decoded.sampleRate > 0.0 &&
           std::isfinite(decoded.sourceRate) && decoded.sourceRate > 0.0;
}

} // namespace

bool IsolatedDecodeCheck::decode(int fd, double targetRate, int outputFd, Decoded& decoded) {
    std::string checker;
    int timeLimitMs = 0;
    if (!checkerToUse(checker, timeLimitMs) || checker.empty())
        return false;
    return readDecoded(runChecker(checker, timeLimitMs, DecodeCheckRequest::kDecode, targetRate, fd, outputFd),
                       decoded);
}

std::shared_ptr<const AudioAsset> IsolatedDecodeCheck::decodeToMemory(int fd, double targetRate, Decoded& decoded) {
    std::string checker;
    int timeLimitMs = 0;
    if (!checkerToUse(checker, timeLimitMs) || checker.empty())
        return nullptr;
    DecodedSamplePipe samples;
    const auto answer =
        runChecker(checker, timeLimitMs, DecodeCheckRequest::kDecodeToPipe, targetRate, fd, -1, &samples);
    if (!readDecoded(answer, decoded))
        return nullptr;
    return samples.finish(decoded.channels, decoded.frames, decoded.sampleRate);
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
