#pragma once
// The plugin host program's scan mode: probe one plugin file with one format
// and print what it holds as one result line on standard output.

#include <string>

namespace quenlar::host {

// Probes `path` with the format named `format` and writes
// "QUENLAR-SCAN-RESULT " + a compact JSON array of 12-member descriptions + "\n".
// Returns the exit code: 0, or 2 (logged) when no format has that name. The
// caller has initialised JUCE on this thread, which is the message thread.
int runScanMode(const std::string& path, const std::string& format);

} // namespace quenlar::host
