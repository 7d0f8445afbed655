// quenlar-audio-check: the engine's first decode of a file whose decoder can
// die on hostile input (IsolatedDecodeCheck). The file is the program's
// standard input (the engine's own descriptor); the program opens it as the
// engine does, measures it and decodes every frame, then writes "checked" and
// a line break. Dying on the way is the verdict: the engine then refuses the
// file. A file no decoder takes is checked too: the engine finds that itself.
// With "--serve <milliseconds>" the standard input is instead a socket to the
// engine, and the program serves one request after another (a check, a
// measure, a decode whose samples it hands over: CheckerWork), each in a child
// forked for its file (DecodeCheckServer), within that time limit.

#include "engine/assets/DecodeCheckServer.h"
#include "engine/assets/IsolatedDecodeCheck.h"
#include "engine/audio_check_main/CheckerWork.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Dying of a fault is this program's answer, not a fault of its own: the
// signal ends it as it would without a handler, also in a sanitized build
// (whose handlers would otherwise report every damaged file as a crash).
void dieQuietly(int signal) {
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

} // namespace

int main(int argc, char** argv) {
    // A checker that dies leaves no core file behind.
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    for (const int fault : {SIGFPE, SIGSEGV, SIGBUS, SIGILL})
        ::signal(fault, dieQuietly);
    // A decode's output that passes a file-size limit (RLIMIT_FSIZE, also on
    // the engine's in-memory files) fails with EFBIG, which the child answers
    // (the file is fine), instead of dying of it as of a bad file.
    ::signal(SIGXFSZ, SIG_IGN);
    // The samples of a decode go into a file in the engine's memory, which a
    // file-size limit bounds like any file: the limit is lifted as far as the
    // hard limit allows, so only a hard limit refuses them.
    rlimit fileSize{};
    if (::getrlimit(RLIMIT_FSIZE, &fileSize) == 0 && fileSize.rlim_cur != fileSize.rlim_max) {
        fileSize.rlim_cur = fileSize.rlim_max;
        ::setrlimit(RLIMIT_FSIZE, &fileSize);
    }
    if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) {
        const int timeLimitMs = std::atoi(argv[2]);
        return quenlar::engine::serveDecodeChecks(STDIN_FILENO, timeLimitMs > 0 ? timeLimitMs : 1,
                                                  quenlar::engine::serveCheckerRequest);
    }
    if (argc != 1)
        return 2;
    const std::string line = quenlar::engine::serveCheckerRequest(quenlar::engine::DecodeCheckRequest{});
    return ::write(STDOUT_FILENO, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 1;
}
