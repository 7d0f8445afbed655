#pragma once
// Plugin scanning: find the plugin files of each format, probe each one, and
// record what was learnt in the host's known plugins, block list and probe
// cache. A probe runs in the plugin host program ("--scan-file") under the
// child-process runner while sandboxing is on, so a plugin that crashes or
// hangs while opened is blocked instead of taking the engine down; otherwise
// it runs inside the engine, guarded by the scan journal.

#include "engine/plugin_host/PluginDatabase.h"

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quenlar::engine {

using json = nlohmann::json;

class PluginHost;

// What "plugins.scan" asks for.
struct ScanRequest {
    std::string dbPath;               // read first, written at the end; empty for none
    std::vector<std::string> formats; // format names to scan; empty for all
    std::string nameFilter;           // only files or identifiers containing it
    bool fullRescan = false;          // probe even when the probe cache still matches
    bool retryBlocked = false;        // take every blocked file off the block list and probe it
    std::vector<std::string> retryPaths; // take these blocked paths off and probe them

    bool retries() const { return retryBlocked || !retryPaths.empty(); }
};

// Idle and hard limits of one sandboxed probe, settled once per scan.
struct ScanTimeLimits {
    int idleMs = 0;
    int hardMs = 0;
};

// 30 s idle / 600 s hard, or 300 s / 900 s for a retrying scan; a positive
// leading number in QUENLAR_PLUGIN_SCAN_TIMEOUT_MS replaces both.
ScanTimeLimits scanTimeLimits(bool retrying);

// The identity of a file (a bundle's first binary) or Audio Unit identifier as
// it is now; invalid when it cannot be taken.
ProbeIdentity probeIdentityFor(const std::string& fileOrIdentifier, const std::string& format);
// The identity of the file `source` names as it is now (one stat): whether an
// identity taken before still holds; invalid when the file cannot be measured.
ProbeIdentity sourceIdentityNow(const std::string& source);

// The marker that opens a probe's result line.
inline constexpr const char* kScanResultMarker = "QUENLAR-SCAN-RESULT ";
// A result line longer than this is not read.
inline constexpr std::size_t kMaxScanResultBytes = 4u << 20;
// What is kept of a probe's output (its tail); the result line comes last.
inline constexpr std::size_t kMaxProbeOutputBytes = 2 * kMaxScanResultBytes;

// The JSON after the last result marker of a probe's output, up to the next
// line feed. Anything unreadable (no marker, too long, too deep, not JSON)
// gives a discarded value; never throws.
json parseScanResult(const std::string& output);

// The marker that opens the line on which a probe names why the file's
// binary could not be loaded (the loader's reason, up to the line feed).
inline constexpr const char* kScanLoadErrorMarker = "QUENLAR-SCAN-LOAD-ERROR ";
// The reason after the last load-error marker of a probe's output; empty when there is none.
std::string parseScanLoadError(const std::string& output);

// Why the binary of a plugin file cannot be loaded, in the loader's words;
// empty when it loads, for a format other than VST3, and when there is no
// binary to try. A VST3 bundle's binary is the one for this platform inside
// it. Called for files whose probe found no plugin (it loads the binary).
std::string pluginBinaryLoadError(const std::string& fileOrIdentifier, const std::string& format);

// The block reason of a file whose binary could not be loaded.
inline constexpr const char* kUnloadableReason = "unloadable";

// "timeout" for a probe killed for time (-2), "crash" for every other failure.
std::string blockReasonForProbeExit(int exitCode);

// Runs one out-of-process probe of a file with a format; returns the runner's
// exit code and fills `output` with what the probe printed.
using ProbeRunner = std::function<int(const std::string& fileOrIdentifier, const std::string& format,
                                      const ScanTimeLimits& limits, std::string& output)>;

// Runs the plugin host program in scan mode under the child-process runner.
ProbeRunner hostProgramProbe(const std::string& hostBinary);

// The whole scan over the host's state; the caller holds the host's mutex.
// With a probe runner each file is probed through it (sandboxed, with the
// probe cache and time limits); with an empty one each is probed in process
// on the message thread. Returns {plugins, blacklist, blocked}.
json scanPluginsLocked(PluginHost& host, const ScanRequest& request, const ProbeRunner& probe);

} // namespace quenlar::engine
