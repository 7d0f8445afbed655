// A checker server for the tests of IsolatedDecodeCheck: the real server
// loop, with a check whose end is chosen by the first four bytes of the file
// (so each test file says how its check goes): "OggS" runs to its end, "FPE!"
// and "SEGV" die of those signals, "EXIT" ends before the end with status 0,
// "STAT" with status 3, "HANG" never ends (asleep), "SPIN" never ends (busy,
// making no progress), "STOP" stops itself (SIGSTOP), "SLOW" runs to its end
// after kSlowMs of decode progress (a sign of life every 50 ms), far longer
// than a silent check is given; anything else ends with status 1.

#include "engine/assets/DecodeCheckServer.h"
#include "engine/assets/DecodeProgress.h"
#include "engine/assets/IsolatedDecodeCheck.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kSlowMs = 2500;

std::string checkByContent(const quenlar::engine::DecodeCheckRequest&) {
    char head[4] = {};
    std::size_t got = 0;
    while (got < sizeof head) {
        const ssize_t n = ::read(STDIN_FILENO, head + got, sizeof head - got);
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    const std::string start(head, got);
    const std::string checked = quenlar::engine::IsolatedDecodeCheck::kCheckedLine;
    if (start == "OggS")
        return checked;
    if (start == "FPE!")
        ::raise(SIGFPE);
    if (start == "SEGV")
        ::raise(SIGSEGV);
    if (start == "EXIT")
        ::_exit(0);
    if (start == "STAT")
        ::_exit(3);
    if (start == "HANG")
        for (;;)
            ::pause();
    if (start == "SPIN") {
        volatile unsigned long spins = 0;
        for (;;)
            spins = spins + 1;
    }
    if (start == "STOP") {
        ::raise(SIGSTOP);
        return checked;
    }
    if (start == "SLOW") {
        for (int waited = 0; waited < kSlowMs; waited += 50) {
            ::usleep(50'000);
            quenlar::engine::DecodeProgress::note();
        }
        return checked;
    }
    ::_exit(1);
}

} // namespace

// Its children die of SIGFPE and SIGSEGV on purpose: under AddressSanitizer
// those signals keep their default action instead of being reported.
extern "C" const char* __asan_default_options() { return "handle_segv=0:handle_sigfpe=0"; }

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "--serve") != 0)
        return 2;
    return quenlar::engine::serveDecodeChecks(STDIN_FILENO, std::atoi(argv[2]), checkByContent);
}
