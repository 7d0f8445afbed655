/*
 * Runs one plugin scan as a Scan object built over the host while its mutex is held. It loads the
 * database, lists every file each format finds, hands the journal the block list and the found
 * paths, and takes the files asked for retry off the block list. It then filters the found files
 * into candidates and probes each one, either through a child-process runner or in process on the
 * message thread. Outcomes go to the host's known plugins, probe cache and block list, and the
 * database is written for the paths the scan decided. The free functions supply time limits, file
 * identities for the cache, parsing of a probe's marked output lines and a VST3 binary's load
 * error.
 */
#include "engine/plugin_host/PluginScan.h"

#include "bridge/JsonText.h"
#include "bridge/Log.h"
#include "engine/platform/CaptureSubprocess.h"
#include "engine/platform/SharedLibraryProbe.h"
#include "engine/platform/UnplannedExit.h"
#include "engine/plugin_host/PluginDescription.h"
#include "engine/plugin_host/PluginHost.h"
#include "engine/plugin_host/ScanJournal.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <set>
#include <sys/stat.h>

namespace quenlar::engine {
namespace {

// Limits of a probe in a first scan, in milliseconds: 30 s idle and 10 min in all.
constexpr int kIdleMs = 30'000;
constexpr int kHardMs = 600'000;
// A retrying scan gives each probe 5 min idle and 15 min in all.
constexpr int kRetryIdleMs = 300'000;
constexpr int kRetryHardMs = 900'000;
// The most of a loader's reason that is kept.
constexpr std::size_t kMaxLoadErrorBytes = 4096;

// The folder of a VST3 bundle that holds this platform's binary.
#if defined(__aarch64__)
constexpr const char* kBundleBinaryFolder = "Contents/aarch64-linux";
#else
constexpr const char* kBundleBinaryFolder = "Contents/x86_64-linux";
#endif

// Passes the text through bridge::sanitizeUtf8 first and then decodes it as UTF-8 into a
// juce::String.
juce::String juceText(const std::string& text) { return juce::String::fromUTF8(bridge::sanitizeUtf8(text).c_str()); }

// One file or identifier to probe.
struct Candidate {
    std::string format;
    std::string fileOrIdentifier;
    std::string name;
};

// A file a format finds in its folders.
struct FoundFile {
    juce::AudioPluginFormat* format;
    std::string path;
};

// Matches on the exact path only; the format is not compared.
bool isBlocked(const std::vector<BlockedPlugin>& blocked, const std::string& path) {
    return std::any_of(blocked.begin(), blocked.end(), [&](const BlockedPlugin& b) { return b.path == path; });
}

// One scan's run over the host's state (the host's mutex is held).
class Scan {
public:
    Scan(PluginHost& host, const ScanRequest& request) : host(host), request(request) {}

    json run(const ProbeRunner& probe) {
        host.loadDbLocked(request.dbPath);
        host.setDatabasePathLocked(request.dbPath);
        PluginHost::onMessageThread([this] { listFiles(); });
        std::set<std::string> foundPaths;
        for (const FoundFile& file : found)
            foundPaths.insert(file.path);
        // Retries come off the block list only after this, and before collectCandidates checks
        // that list, so a retried file becomes a candidate again.
        journal.adopt(host.blockList(), foundPaths);
        takeRetriedOffBlockList();
        PluginHost::onMessageThread([this] { collectCandidates(); });
        // total is the number of candidates, and done rises once per candidate, whether it ends up
        // probed, reused or skipped.
        host.reportProgress({{"phase", "start"}, {"done", 0}, {"total", candidates.size()}});
        if (probe)
            probeSandboxed(probe);
        else
            PluginHost::onMessageThread([this] { probeInProcess(); });
        // Once the database holds every block the journal named, the journal goes.
        const bool written =
            !request.dbPath.empty() && host.writeDbLocked(decided()) == PluginDatabaseFile::Written::yes;
        if (written)
            journal.settled(host.blockList());
        json reply = host.databaseLocked();
        // Not written (another engine holds the file's lock, or the file
        // could not be written): the outcome stays in this engine, which
        // tries again while it holds it.
        if (!request.dbPath.empty())
            reply["databaseWritten"] = written;
        host.reportProgress({{"phase", "done"},
                             {"done", done},
                             {"total", candidates.size()},
                             {"found", reply["plugins"].size()},
                             {"blocked", host.blockList().size()},
                             {"reused", reused},
                             {"probed", probed}});
        return reply;
    }

private:
    // What this scan decided: each file it probed (or found unchanged), took
    // off the block list to retry, or blocked through the journal.
    std::set<std::string> decided() const {
        std::set<std::string> paths(journal.kept().begin(), journal.kept().end());
        for (const Candidate& c : candidates)
            paths.insert(c.fileOrIdentifier);
        for (const auto& [path, attempts] : retriedAttempts)
            paths.insert(path);
        return paths;
    }

    // With retryBlocked every entry is retried, otherwise only the paths in retryPaths. A retried
    // entry's attempt count is remembered so that a new block counts one more, and its probe-cache
    // entry is dropped so the cache cannot skip its probe.
    void takeRetriedOffBlockList() {
        if (!request.retries())
            return;
        const auto retried = [&](const std::string& path) {
            return request.retryBlocked ||
                   std::find(request.retryPaths.begin(), request.retryPaths.end(), path) != request.retryPaths.end();
        };
        std::vector<BlockedPlugin> kept;
        for (BlockedPlugin& entry : host.blockList()) {
            if (retried(entry.path)) {
                retriedAttempts[entry.path] = entry.attempts;
                host.probes().erase(entry.path);
            } else {
                kept.push_back(std::move(entry));
            }
        }
        // Kept entries were moved out during the loop, so the list is replaced as a whole; the
        // retried entries are now absent.
        host.blockList() = std::move(kept);
    }

    // Message thread: every file every format finds in its folders, in the formats' order.
    void listFiles() {
        for (juce::AudioPluginFormat* format : host.formats().getFormats()) {
            const juce::StringArray files =
                format->searchPathsForPlugins(format->getDefaultLocationsToSearch(), true, false);
            for (const juce::String& file : files)
                found.push_back(FoundFile{format, file.toStdString()});
        }
    }

    // Message thread: the files found of every asked format that the filter
    // takes and no block keeps out.
    void collectCandidates() {
        for (const FoundFile& file : found) {
            const std::string formatName = file.format->getName().toStdString();
            // An empty formats list takes every format; the name filter is a plain, case-sensitive
            // substring test on the path.
            if (!request.formats.empty() &&
                std::find(request.formats.begin(), request.formats.end(), formatName) == request.formats.end())
                continue;
            if (!request.nameFilter.empty() && file.path.find(request.nameFilter) == std::string::npos)
                continue;
            if (isBlocked(host.blockList(), file.path))
                continue;
            const juce::String path = juceText(file.path);
            juce::String name = file.format->getNameOfPluginFromIdentifier(path);
            // A name that contains '/' is a path, so the file name without its extension is used
            // instead, e.g. /p/Foo.vst3 gives Foo.
            if (name.containsChar('/'))
                name = juce::File(path).getFileNameWithoutExtension();
            candidates.push_back(Candidate{formatName, file.path, name.toStdString()});
        }
    }

    void reportProbe(const Candidate& c) {
        ++done;
        host.reportProgress({{"phase", "probe"},
                             {"done", done},
                             {"total", candidates.size()},
                             {"name", c.name},
                             {"format", c.format}});
    }

    void probeSandboxed(const ProbeRunner& probe) {
        // Settled once for the whole scan, before any candidate is probed.
        const ScanTimeLimits limits = scanTimeLimits(request.retries());
        ProbeCache& cache = host.probes();
        for (const Candidate& c : candidates) {
            reportProbe(c);
            const ProbeIdentity identity = probeIdentityFor(c.fileOrIdentifier, c.format);
            // The probe is skipped only when all of these hold: this is not a full rescan, the
            // file's identity can be measured, the cached identity is valid and equal to it, and
            // the known list still holds the file.
            if (!request.fullRescan && identity.valid) {
                const auto cached = cache.find(c.fileOrIdentifier);
                if (cached != cache.end() && cached->second.valid && sameProbeIdentity(cached->second, identity) &&
                    host.known().findFile(juceText(c.fileOrIdentifier)) != nullptr) {
                    ++reused;
                    continue;
                }
            }
            std::string output;
            const int exitCode = probe(c.fileOrIdentifier, c.format, limits, output);
            // A non-zero exit discards the output, so a crash or timeout is never read as a
            // result.
            const json result = exitCode == 0 ? parseScanResult(output) : json(json::value_t::discarded);
            const std::string loadError = exitCode == 0 ? parseScanLoadError(output) : std::string();
            // An empty result together with a loader reason means the binary would not load, so
            // the file is blocked as unloadable. An empty result without a reason is treated as a
            // result: its identity is cached, and the unchanged file is not probed again.
            if (result.is_array() && result.empty() && !loadError.empty()) {
                cache.erase(c.fileOrIdentifier);
                blockUnloadable(c, loadError);
            } else if (result.is_array()) {
                for (const json& description : result)
                    if (description.is_object())
                        host.known().add(describedPluginFromJson(description));
                if (identity.valid)
                    cache[c.fileOrIdentifier] = identity;
            } else {
                cache.erase(c.fileOrIdentifier);
                block(c, exitCode == 0 ? "unreadable" : blockReasonForProbeExit(exitCode));
            }
            ++probed;
        }
    }

    // Message thread. A probe that ends the process leaves the journal behind.
    void probeInProcess() {
        for (const Candidate& c : candidates) {
            reportProbe(c);
            juce::AudioPluginFormat* format = nullptr;
            for (juce::AudioPluginFormat* f : host.formats().getFormats())
                if (f->getName().toStdString() == c.format)
                    format = f;
            if (format == nullptr)
                continue;
            // Held for the rest of this iteration and names the file being probed.
            const UnplannedExit::Probing naming(c.fileOrIdentifier);
            // A file listed already in a form the format calls current is not opened again.
            const juce::String file = juceText(c.fileOrIdentifier);
            if (!host.known().listingUpToDate(file, *format)) {
                // Marking before the open and after it means that a process dying while it opens
                // the plugin leaves the journal naming this file.
                journal.probing(c.fileOrIdentifier);
                juce::OwnedArray<juce::PluginDescription> found;
                format->findAllTypesForFile(found, file);
                for (const juce::PluginDescription* type : found)
                    if (type != nullptr)
                        host.known().add(*type);
                // Only a file that yields no types is checked by loading its binary;
                // pluginBinaryLoadError gives empty for non-VST3 formats, so those files are never
                // blocked here.
                if (found.isEmpty())
                    if (const std::string error = pluginBinaryLoadError(c.fileOrIdentifier, c.format); !error.empty())
                        blockUnloadable(c, error);
                journal.probed(c.fileOrIdentifier);
            }
        }
    }

    void block(const Candidate& c, const std::string& reason, const std::string& message = {}) {
        const auto retried = retriedAttempts.find(c.fileOrIdentifier);
        // attempts is 1 for a first block, or one more than the retried entry had, e.g. 2 gives 3.
        const int attempts = retried == retriedAttempts.end() ? 1 : retried->second + 1;
        host.blockList().push_back(BlockedPlugin{c.fileOrIdentifier, c.format, c.name, reason, attempts, message});
    }

    // A file whose binary the loader refuses holds no plugin the user can
    // see: blocked with the loader's reason, and logged, so they learn why.
    void blockUnloadable(const Candidate& c, const std::string& error) {
        const std::string message = bridge::sanitizeUtf8(error);
        block(c, kUnloadableReason, message);
        bridge::writeLogLine("engine.plugins", "warn", "Plugin file could not be loaded: " +
                                                           bridge::sanitizeUtf8(c.fileOrIdentifier) + ": " + message);
    }

    PluginHost& host;
    const ScanRequest& request;
    // Built from request.dbPath, which is ready because members are initialised in declaration
    // order and request is declared above.
    ScanJournal journal{request.dbPath};
    std::vector<FoundFile> found;
    std::vector<Candidate> candidates;
    // The attempt count of each entry taken off the block list for retry, keyed by path.
    std::map<std::string, int> retriedAttempts;
    int done = 0;
    int reused = 0;
    int probed = 0;
};

} // namespace

ScanTimeLimits scanTimeLimits(bool retrying) {
    ScanTimeLimits limits = retrying ? ScanTimeLimits{kRetryIdleMs, kRetryHardMs} : ScanTimeLimits{kIdleMs, kHardMs};
    const char* setting = std::getenv("QUENLAR_PLUGIN_SCAN_TIMEOUT_MS");
    if (setting == nullptr)
        return limits;
    errno = 0;
    // Examples: "5000" gives 5000 ms for both limits; "0", "-3" or "abc" come out under 1 and keep
    // the defaults; a value above INT_MAX is clamped to INT_MAX.
    const long long ms = std::strtoll(setting, nullptr, 10);
    if (ms >= 1) {
        const int held = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
        limits = {held, held};
    }
    return limits;
}

ProbeIdentity probeIdentityFor(const std::string& fileOrIdentifier, const std::string& format) {
    // Audio Units have no component registry on this platform: no identity, so they are always probed.
    if (format == "AudioUnit")
        return {};
    // Only an absolute path that exists gets an identity; anything else is invalid and is always
    // probed.
    juce::File measured(juceText(fileOrIdentifier));
    if (!juce::File::isAbsolutePath(juceText(fileOrIdentifier)) || !measured.exists())
        return {};
    const juce::File binaries = measured.getChildFile(kBundleBinaryFolder);
    // For a bundle directory, a file from its platform binary folder is measured instead of the
    // directory, so replacing the binary changes the identity.
    if (measured.isDirectory() && binaries.isDirectory()) {
        const juce::Array<juce::File> files = binaries.findChildFiles(juce::File::findFiles, false, "*");
        if (!files.isEmpty())
            measured = files.getFirst();
    }
    return sourceIdentityNow(measured.getFullPathName().toStdString());
}

ProbeIdentity sourceIdentityNow(const std::string& source) {
    // Measured with stat: JUCE reads modification times in whole seconds here,
    // which would miss a binary replaced within the same second.
    struct stat info {};
    if (source.empty() || source.find('\0') != std::string::npos || ::stat(source.c_str(), &info) != 0)
        return {};
    // Nanoseconds are cut down to whole milliseconds: 12 s and 345678901 ns give 12345 ms.
    const std::int64_t mtimeMs = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1'000'000;
    return ProbeIdentity{source, mtimeMs, static_cast<std::int64_t>(info.st_size), 0, true};
}

std::string parseScanLoadError(const std::string& output) {
    // rfind takes the last marker, so earlier output lines that contain it are ignored.
    const std::size_t marker = output.rfind(kScanLoadErrorMarker);
    if (marker == std::string::npos)
        return {};
    const std::size_t begin = marker + std::char_traits<char>::length(kScanLoadErrorMarker);
    // The reason ends at the line feed, at the end of the output, or kMaxLoadErrorBytes past its
    // start, whichever comes first.
    const std::size_t end = std::min({output.find('\n', begin), output.size(), begin + kMaxLoadErrorBytes});
    return output.substr(begin, end - begin);
}

std::string pluginBinaryLoadError(const std::string& fileOrIdentifier, const std::string& format) {
    if (format != "VST3")
        return {};
    const juce::File file(juceText(fileOrIdentifier));
    juce::File binary = file;
    // For a bundle, the binary named after it is tried first (Foo.vst3 gives Foo.so), then any .so
    // file in the platform folder.
    if (file.isDirectory()) {
        const juce::File folder = file.getChildFile(kBundleBinaryFolder);
        binary = folder.getChildFile(file.getFileNameWithoutExtension() + ".so");
        if (!binary.existsAsFile()) {
            const juce::Array<juce::File> files = folder.findChildFiles(juce::File::findFiles, false, "*.so");
            if (files.isEmpty())
                return {};
            binary = files.getFirst();
        }
    }
    if (!binary.existsAsFile())
        return {};
    return sharedLibraryLoadError(binary.getFullPathName().toStdString());
}

json parseScanResult(const std::string& output) {
    const std::size_t marker = output.rfind(kScanResultMarker);
    if (marker == std::string::npos)
        return json(json::value_t::discarded);
    const std::size_t begin = marker + std::char_traits<char>::length(kScanResultMarker);
    const std::size_t end = std::min(output.find('\n', begin), output.size());
    // An over-long line is refused before any parsing; parseBounded reports nesting beyond its
    // limit through tooDeep, which also discards the result.
    if (end - begin > kMaxScanResultBytes)
        return json(json::value_t::discarded);
    bool tooDeep = false;
    json result = bridge::parseBounded(output.substr(begin, end - begin), tooDeep);
    return tooDeep ? json(json::value_t::discarded) : result;
}

// Only kSubprocessKilled gives "timeout"; every other code, including any other non-zero exit,
// gives "crash".
std::string blockReasonForProbeExit(int exitCode) { return exitCode == kSubprocessKilled ? "timeout" : "crash"; }

ProbeRunner hostProgramProbe(const std::string& hostBinary) {
    return [hostBinary](const std::string& fileOrIdentifier, const std::string& format, const ScanTimeLimits& limits,
                        std::string& output) {
        // hostBinary is captured by value, so the runner does not depend on the caller's string;
        // the captured output is capped at kMaxProbeOutputBytes.
        return runCaptureSubprocess(hostBinary, {"--scan-file", fileOrIdentifier, "--format", format}, limits.idleMs,
                                    limits.hardMs, output, kMaxProbeOutputBytes);
    };
}

json scanPluginsLocked(PluginHost& host, const ScanRequest& request, const ProbeRunner& probe) {
    // The Scan is a temporary, so its counters, candidates and retry counts last only for this one
    // call.
    return Scan(host, request).run(probe);
}

} // namespace quenlar::engine
