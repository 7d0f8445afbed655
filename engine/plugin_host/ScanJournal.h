#pragma once
// The scan journal, "plugin-scan.journal" beside the plugin database, one
// file or identifier a line. It names the file an in-process probe is working
// on, so that a probe that takes the engine down (a crash, a plugin's call to
// exit) leaves it behind and the next scan blocks that file. It keeps naming
// every file that ended a scan so until a database written since holds its
// block: a scan that ends on a second such file does not forget the first,
// and scans complete after at most one restart per such file. Written like
// the database (a temporary sibling, one rename), read without blocking and
// within a bound, only ever removed when it is a regular file. An empty
// database path has no journal. The scan's thread, under the host's mutex.

#include "engine/plugin_host/PluginDatabase.h"

#include <cstddef>
#include <string>
#include <vector>

namespace quenlar::engine {

class ScanJournal {
public:
    // The most of a journal read, and the most lines taken from it.
    static constexpr std::int64_t kMaxBytes = 256 * 1024;
    static constexpr std::size_t kMaxLines = 1024;

    explicit ScanJournal(std::string dbPath);

    // The journal of the database at dbPath; empty for an empty dbPath.
    static std::string pathFor(const std::string& dbPath);

    // At the start of a scan: every file the journal names (white space
    // trimmed, empty lines skipped) is blocked with reason "crash" unless it
    // is already, and is kept named until settled() or until it is probed again.
    void adopt(std::vector<BlockedPlugin>& blocked);
    // Before an in-process probe: the journal names the kept files and this one.
    void probing(const std::string& fileOrIdentifier);
    // After it: the journal names the kept files but this one; it goes when none is left.
    void probed(const std::string& fileOrIdentifier);
    // The database now holds every block: the journal goes.
    void settled();

    // The files adopted and still kept.
    const std::vector<std::string>& kept() const { return kept_; }

private:
    void write(const std::string& probing) const;

    std::string path_;
    std::vector<std::string> kept_;
};

} // namespace quenlar::engine
