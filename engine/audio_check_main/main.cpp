// quenlar-audio-check: the engine's first decode of a file whose decoder can
// die on hostile input (IsolatedDecodeCheck). The file is the program's
// standard input (the engine's own descriptor); the program opens it as the
// engine does, measures it and decodes every frame, then writes "checked" and
// a line break. Dying on the way is the verdict: the engine then refuses the
// file. A file no decoder takes is checked too: the engine finds that itself.
// With "--serve <milliseconds>" the standard input is instead a socket to the
// engine, and the program serves one check after another, each in a child
// forked for its file (DecodeCheckServer), within that time limit.

#include "engine/assets/AudioFileDecoder.h"
#include "engine/assets/DecodeCheckServer.h"
#include "engine/assets/DecodeProgress.h"
#include "engine/assets/IsolatedDecodeCheck.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

using quenlar::engine::AudioFileDecoder;

namespace {

void decodeAll(AudioFileDecoder& decoder) {
    constexpr int kBlock = 8192;
    std::vector<std::vector<float>> channels(static_cast<std::size_t>(decoder.numChannels()),
                                             std::vector<float>(kBlock));
    std::vector<float*> pointers;
    for (auto& channel : channels)
        pointers.push_back(channel.data());
    (void)decoder.lengthFrames();
    (void)decoder.declaredFrames();
    while (decoder.read(pointers.data(), kBlock) > 0)
        quenlar::engine::DecodeProgress::note();
}

// Dying of a fault is this program's answer, not a fault of its own: the
// signal ends it as it would without a handler, also in a sanitized build
// (whose handlers would otherwise report every damaged file as a crash).
void dieQuietly(int signal) {
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// The check of the file on standard input, as a server's child makes it.
void checkStandardInput() {
    try {
        AudioFileDecoder::OpenError error = AudioFileDecoder::OpenError::none;
        if (auto decoder = AudioFileDecoder::open("/proc/self/fd/0", error))
            decodeAll(*decoder);
    } catch (const std::bad_alloc&) {
        // The engine meets the same shortage and refuses the file by itself.
    }
}

} // namespace

int main(int argc, char** argv) {
    // A checker that dies leaves no core file behind.
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    for (const int fault : {SIGFPE, SIGSEGV, SIGBUS, SIGILL})
        ::signal(fault, dieQuietly);
    if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) {
        const int timeLimitMs = std::atoi(argv[2]);
        return quenlar::engine::serveDecodeChecks(STDIN_FILENO, timeLimitMs > 0 ? timeLimitMs : 1,
                                                  checkStandardInput);
    }
    if (argc != 1)
        return 2;
    checkStandardInput();
    const char* line = quenlar::engine::IsolatedDecodeCheck::kCheckedLine;
    const std::size_t length = std::strlen(line);
    return ::write(STDOUT_FILENO, line, length) == static_cast<ssize_t>(length) ? 0 : 1;
}
