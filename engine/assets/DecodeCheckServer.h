#pragma once
// The checking side of IsolatedDecodeCheck's server: quenlar-audio-check,
// started once by the engine, keeps its libraries loaded and forks one
// disposable child per file, so a file's check costs a fork, not a program
// start. The server itself never decodes: a child that dies takes only itself.
//
// Over the connected stream socket the engine sends one request at a time:
// kRequestBytes (the kind, seven zero bytes, the target rate as a double)
// with the file's descriptor attached (SCM_RIGHTS), and for kDecode and
// kDecodeToPipe the output's after it. The server answers one line per request: the child's
// own line when it ran its work to the end (kCheckedLine for a check),
// "refused <how it ended>\n" when the file made it fail, kUndecidedWord and
// why when the work did not end (the child held stopped, silent, past the
// time limit, killed from outside). Before its line it passes on the child's
// signs of life (kProgressSign bytes) as they come.

#include <string>

namespace quenlar::engine {

// One request as the server's child sees it: what to do with the file on its
// standard input.
struct DecodeCheckRequest {
    static constexpr char kCheck = 'c';          // decode every frame: "checked"
    static constexpr char kMeasure = 'm';        // channels, own rate, length, sample range
    static constexpr char kMeasureHeader = 'h';  // the same without the length (-1)
    static constexpr char kDecode = 'd';         // decode at targetRate into outputFd
    static constexpr char kDecodeToPipe = 'p';   // the same, the samples sent down the pipe outputFd (DecodedSamplePipe)
    static constexpr int kRequestBytes = 16;
    char kind = kCheck;
    double targetRate = 0.0;
    int outputFd = -1;
};

// A child's work on one request: the line it answers (one line, ending in a
// line break; empty for none).
using DecodeCheckWork = std::string (*)(const DecodeCheckRequest& request);

// Serves requests on `socketFd` until the engine closes its end. Each request
// is done by `work` in a child forked for it, with the file on the child's
// standard input and /dev/null on its standard output; a child not done within
// `timeLimitMs`, seen stopped on kStoppedLooks looks in a row, or giving no
// sign of life (DecodeProgress) for kChildSilenceMs is killed and its request
// left undecided. The server starts no thread, so every fork is made from a
// single-threaded process. Returns the server's exit status (0 once the engine
// closed the connection).
int serveDecodeChecks(int socketFd, int timeLimitMs, DecodeCheckWork work);

} // namespace quenlar::engine
