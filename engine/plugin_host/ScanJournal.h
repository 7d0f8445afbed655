#pragma once
// An engine's scan journal, "<database file name>.<engine's process id>.scan-journal"
// beside the plugin database, one file a line. It names the file an in-process
// probe is opening, so that a probe that takes the engine down (a crash, a
// plugin's exit) leaves it behind and the next scan blocks that file. It keeps
// naming every file that ended a scan so until a database written since holds
// its block: a scan that ends on a second such file does not forget the
// first, and scans complete after at most one restart per such file.
//
// Each engine writes only its own journal, so engines scanning one database
// at once (two front-end windows) never rewrite each other's, and databases
// sharing a folder keep theirs apart. An engine holds an flock on its journal
// for as long as the journal object lives; a journal whose lock can be taken
// belongs to an engine that is gone (whatever process has its id now), and
// the next scan takes it over: the files it names join this engine's journal,
// then it goes. Journals are written like the database (a temporary sibling,
// one rename), read within bounds (kMaxBytes each, kMaxJournals, kMaxLines in
// all, kMaxLineBytes a line), and only regular files are read or removed. A
// taken line counts only when it names a file the scan's formats find in
// their folders. An empty database path has no journal. The scan's thread,
// under the host's mutex.

#include "engine/plugin_host/PluginDatabase.h"

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace quenlar::engine {

class ScanJournal {
public:
    // The most read of one journal, the most journals taken over by one scan,
    // the most files kept, and the longest line taken.
    static constexpr std::int64_t kMaxBytes = 256 * 1024;
    static constexpr std::size_t kMaxJournals = 64;
    static constexpr std::size_t kMaxLines = 1024;
    static constexpr std::size_t kMaxLineBytes = 4096;

    explicit ScanJournal(std::string dbPath);
    ~ScanJournal();
    ScanJournal(const ScanJournal&) = delete;
    ScanJournal& operator=(const ScanJournal&) = delete;

    // The journal of the engine with process id `pid` for the database at
    // dbPath; empty for an empty dbPath.
    static std::string pathFor(const std::string& dbPath, long pid);
    // Whether `name` is the file name of a journal of the database named `dbName`.
    static bool isJournalName(const std::string& name, const std::string& dbName);

    // At the start of a scan: takes over the journals of this database whose
    // engines are gone. Every file they name that is among `found` (the files
    // the scan's formats find) is blocked with reason "crash" unless it is
    // already, and is kept named until settled() or until it is probed again.
    void adopt(std::vector<BlockedPlugin>& blocked, const std::set<std::string>& found);
    // Before an in-process probe opens a file: the journal names the kept files and this one.
    void probing(const std::string& fileOrIdentifier);
    // After it: the journal names the kept files but this one; it goes when none is left.
    void probed(const std::string& fileOrIdentifier);
    // The database now holds every block: the journal goes.
    void settled();

    // The files adopted and still kept.
    const std::vector<std::string>& kept() const { return kept_; }

private:
    // Writes the journal naming the kept files and `probing` (removed when
    // that is nothing); false when it could not be written.
    bool write(const std::string& probing);
    void removeOwn();
    // Reads the lines of the taken journal open at fd into kept_ and `blocked`.
    void takeLines(int fd, std::vector<BlockedPlugin>& blocked, const std::set<std::string>& found);

    std::string folder_;
    std::string name_; // this engine's journal's file name in folder_
    std::string dbName_;
    int lockFd_ = -1;  // this engine's journal, locked, while it exists
    std::vector<std::string> kept_;
};

} // namespace quenlar::engine
