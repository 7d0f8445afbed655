#pragma once
// Standard streams of a program that speaks frames on its standard output.

#include <string>

namespace quenlar::engine {

// Keeps a private duplicate of standard output for frames and points
// descriptor 1 at standard error, so that stray prints from libraries or
// plugins cannot corrupt the protocol. Returns the private descriptor, or 1
// when duplicating fails.
int claimStdoutForFrames();

// Writes all bytes to fd, retrying on EINTR and partial writes; false on error.
bool writeAll(int fd, const char* data, std::size_t size);

// Routes the plain-text messages of libjack and ALSA into JSON log lines of
// the given component. Call before any device is touched.
void routeLibraryMessagesToLog(const std::string& component);

} // namespace quenlar::engine
