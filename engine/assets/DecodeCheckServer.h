#pragma once
// The checking side of IsolatedDecodeCheck's server: quenlar-audio-check,
// started once by the engine, keeps its libraries loaded and forks one
// disposable child per file, so a file's check costs a fork, not a program
// start. The server itself never decodes: a child that dies takes only itself.
//
// Over the connected stream socket the engine sends one byte per file with the
// file's descriptor attached (SCM_RIGHTS); the server answers one line per
// request: kCheckedLine when the child ran the check to its end, "refused <how
// it ended>\n" when the file made it fail, kUndecidedWord and why when the
// check did not end (the child held stopped, silent, past the time limit,
// killed from outside). Before its line it passes on the child's signs of life
// (kProgressSign bytes) as they come. One request at a time.

namespace quenlar::engine {

// Serves requests on `socketFd` until the engine closes its end. Each file is
// checked by `check` in a child forked for it, with the file on the child's
// standard input and /dev/null on its standard output; a child not done within
// `timeLimitMs`, seen stopped on kStoppedLooks looks in a row, or giving no
// sign of life (DecodeProgress) for kChildSilenceMs is killed and its check
// left undecided. The server starts no thread,
// so every fork is made from a single-threaded process. Returns the server's
// exit status (0 once the engine closed the connection).
int serveDecodeChecks(int socketFd, int timeLimitMs, void (*check)());

} // namespace quenlar::engine
