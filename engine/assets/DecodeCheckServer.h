#pragma once
// The checking side of IsolatedDecodeCheck's server: quenlar-audio-check,
// started once by the engine, keeps its libraries loaded and forks one
// disposable child per file, so a file's check costs a fork, not a program
// start. The server itself never decodes: a child that dies takes only itself.
//
// Over the connected stream socket the engine sends one byte per file with the
// file's descriptor attached (SCM_RIGHTS); the server answers one line per
// request, kCheckedLine when the child ran the check to its end, otherwise
// "refused <how it ended>\n". One request at a time.

namespace quenlar::engine {

// Serves requests on `socketFd` until the engine closes its end. Each file is
// checked by `check` in a child forked for it, with the file on the child's
// standard input and /dev/null on its standard output; a child not done within
// `timeLimitMs` is killed and its file refused. The server starts no thread,
// so every fork is made from a single-threaded process. Returns the server's
// exit status (0 once the engine closed the connection).
int serveDecodeChecks(int socketFd, int timeLimitMs, void (*check)());

} // namespace quenlar::engine
