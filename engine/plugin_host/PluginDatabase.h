#pragma once
// What plugin scans learn, as records and as the database file: the block
// list, the probe cache and the file's text form (written through
// PluginDatabaseFile; the scan journal beside it is ScanJournal).
// Plain functions; PluginHost holds the records under its mutex.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quenlar::engine {

using json = nlohmann::json;

// The largest database file a load reads (64 MiB, far above thousands of
// plugins); a larger one is refused.
inline constexpr std::int64_t kMaxDatabaseBytes = 64LL * 1024 * 1024;

// What reading a database gave: read (or nothing to read: an empty path, the
// current one, a missing, unreadable or unparsable file, which are ignored),
// or a refusal: the path names no regular file, or a file over kMaxDatabaseBytes.
enum class DatabaseRead { read, notAFile, tooLarge };

// A refused read as a request's refusal: "QNL-SESSION-0006" and the reason
// with the path. False (code and message untouched) for DatabaseRead::read.
bool databaseReadRefused(DatabaseRead read, const std::string& path, std::string& code, std::string& message);

// A plugin file (or Audio Unit identifier) that crashed, hung, gave no
// readable answer or whose binary could not be loaded while it was probed;
// later scans skip it.
struct BlockedPlugin {
    std::string path;   // the key of the entry
    std::string format; // "VST3", "AudioUnit", or empty (journal, bare paths)
    std::string name;   // the name the scan expected; may be empty
    std::string reason = "crash"; // "crash", "timeout", "unreadable" or "unloadable"
    int attempts = 1;
    std::string message; // why, in the loader's words ("unloadable"); may be empty
};

// A probed file as it was when probed: its size and modification time (or an
// Audio Unit's version), so an unchanged file is not probed again.
struct ProbeIdentity {
    std::string source;      // the file measured (a bundle's binary), or the identifier
    std::int64_t mtime = 0;  // milliseconds since 1970
    std::int64_t size = 0;   // bytes
    std::uint32_t version = 0;
    bool valid = false;
};

// Probed file or identifier -> identity, in byte order of the key.
using ProbeCache = std::map<std::string, ProbeIdentity>;

// Whether two identities name one file as it was: same source, modification
// time, size and version.
bool sameProbeIdentity(const ProbeIdentity& a, const ProbeIdentity& b);
// An identity's members (mtime, size, source, version) added to `object`, and
// read back from one (defaults 0 and "", valid).
void addProbeIdentity(const ProbeIdentity& identity, json& object);
ProbeIdentity probeIdentityFromJson(const json& object);

json blockedToJson(const std::vector<BlockedPlugin>& blocked);
// Objects and bare path strings; entries without a path and other elements are skipped.
std::vector<BlockedPlugin> blockedFromJson(const json& value);

// Only valid identities are written.
json probeCacheToJson(const ProbeCache& cache);
// Objects with a non-empty path; a later element with the same path wins.
ProbeCache probeCacheFromJson(const json& value);

// The database file's text: two-space indentation, CR LF line ends, UTF-8
// written as is (invalid bytes replaced), no line end after the closing brace.
std::string databaseText(const json& document);

// Writes the database over `path` as it is given (PluginDatabaseFile reads,
// merges and calls this under the lock the engines share) through a
// FileReplacement (a temporary file beside it, the directory made when
// missing); a device, FIFO or folder at the path is refused and left as it was. A failure is logged ("engine.plugins")
// and returned as false; nothing throws.
bool writeDatabaseFile(const std::string& path, const json& document);

} // namespace quenlar::engine
