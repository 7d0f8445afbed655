#pragma once
// An engine's scan journal, "<database file name>.<id>.scan-journal" beside
// the plugin database, one file a line. The id is the engine's process id and
// a random part, and the file is made with O_EXCL, so no two live engines
// share a name (engines in other pid namespaces may share a process id) and
// an engine never writes over a file it did not make. It names the file an
// in-process probe is opening, so that a probe that takes the engine down (a
// crash, a plugin's exit) leaves it behind and the next scan blocks that file.
// It keeps naming every file that ended a scan so until a database written
// since holds its block: a scan that ends on a second such file does not
// forget the first, and scans complete after at most one restart per such file.
//
// Each engine writes only its own journal. An engine holds an flock on its
// journal while it scans; a journal whose lock can be taken belongs to an
// engine that is gone or done, and the next scan takes it over: the files it
// names join this engine's journal, then it goes. A journal whose lock is held
// belongs to a live engine: a scan reads it and blocks for itself the files it
// names as ended (every line but an unfinished last one, the live engine's
// probe in progress), leaving the journal alone. A taken or read line blocks
// only a file the scan's formats find in their folders; a taken line naming a
// file this scan cannot see (another engine's plugin folders) is carried in
// this engine's journal, unblocked, until a database holds its block or the
// file is gone from a folder that is there.
//
// Journals are written like the database (a temporary sibling, one rename)
// and read within bounds: kMaxBytes each, kMaxJournals read or taken, among at
// most kMaxNames names looked at (only regular files count toward
// kMaxJournals, so other entries named like journals cannot crowd them out),
// kMaxLines kept, kMaxCarried carried, kMaxLineBytes a line. Only regular
// files are read or removed. An empty database path has no journal. The
// scan's thread, under the host's mutex.

#include "engine/plugin_host/PluginDatabase.h"

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace quenlar::engine {

class ScanJournal {
public:
    // The most read of one journal, the most journals read or taken over by
    // one scan, the most names looked at, the most files kept and carried,
    // and the longest line taken.
    static constexpr std::int64_t kMaxBytes = 256 * 1024;
    static constexpr std::size_t kMaxJournals = 64;
    static constexpr std::size_t kMaxNames = 4096;
    static constexpr std::size_t kMaxLines = 1024;
    static constexpr std::size_t kMaxCarried = 256;
    static constexpr std::size_t kMaxLineBytes = 4096;

    explicit ScanJournal(std::string dbPath);
    ~ScanJournal();
    ScanJournal(const ScanJournal&) = delete;
    ScanJournal& operator=(const ScanJournal&) = delete;

    // The journal named `id` for the database at dbPath; empty for an empty dbPath.
    static std::string pathFor(const std::string& dbPath, const std::string& id);
    // Whether `name` is the file name of a journal of the database named `dbName`.
    static bool isJournalName(const std::string& name, const std::string& dbName);

    // At the start of a scan: takes over the journals of this database whose
    // engines are gone and reads those of live engines. Every file they name
    // as ended that is among `found` (the files the scan's formats find) is
    // blocked with reason "crash" unless it is already, and is kept named
    // until settled() or until it is probed again; a taken one not found is carried.
    void adopt(std::vector<BlockedPlugin>& blocked, const std::set<std::string>& found);
    // Before an in-process probe opens a file: the journal names the kept files and this one.
    void probing(const std::string& fileOrIdentifier);
    // After it: the journal names the kept files but this one; it goes when none is left.
    void probed(const std::string& fileOrIdentifier);
    // A database now holds `blocked`: the kept files go, and the carried ones
    // it blocks or that are gone; the journal goes when nothing is left.
    void settled(const std::vector<BlockedPlugin>& blocked);

    // The files adopted and blocked, and still kept.
    const std::vector<std::string>& kept() const { return kept_; }
    // The files taken that this scan cannot see, carried on.
    const std::vector<std::string>& carried() const { return carried_; }
    // This engine's journal while it exists, else empty.
    std::string path() const;

private:
    // Writes the journal naming the kept files and `probing` (removed when
    // that is nothing); false when it could not be written.
    bool write(const std::string& probing);
    // Makes this engine's journal under a new name, empty and locked, in the folder open at dir.
    bool create(int dir);
    void removeOwn();
    // Reads the lines of the journal open at fd into kept_, carried_ (when
    // `take`) and `blocked`: all of them when its engine has `ended`, else
    // those but the live engine's probe in progress. False when this journal
    // is too full to hold them all.
    bool takeLines(int fd, bool ended, bool take, std::vector<BlockedPlugin>& blocked,
                   const std::set<std::string>& found);
    bool full() const { return kept_.size() >= kMaxLines || carried_.size() >= kMaxCarried; }

    std::string folder_;
    std::string pid_;
    std::string name_; // this engine's journal's file name in folder_, while lockFd_ holds it
    std::string dbName_;
    int lockFd_ = -1;  // this engine's journal, locked, while it exists
    std::vector<std::string> kept_;
    std::vector<std::string> carried_;
};

} // namespace quenlar::engine
