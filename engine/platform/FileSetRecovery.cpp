#include "engine/platform/FileSetRecovery.h"

#include "engine/platform/FileIdentity.h"
#include "engine/platform/FileReplacement.h"
#include "engine/platform/FileSetJournal.h"
#include "engine/platform/FolderLock.h"
#include "engine/platform/JournalListing.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <sstream>
#include <sys/file.h>
#include <tuple>
#include <unordered_set>
#include <sys/stat.h>
#include <unistd.h>

namespace quenlar::engine {
namespace {

// Bounds of one start's work, so that no folder of journals can hold it up:
// the bytes read of all journals and the journals looked at. The rest waits.
// Two of the largest journals a writer writes: journals are read smallest
// first, so the largest one still fits after any number of smaller ones.
constexpr std::size_t kMaxBytesPerStart = 2 * FileSetJournal::kMaxBytes;
constexpr std::size_t kMaxJournalsPerStart = 1000;
// Names looked at per start: a file that is no journal costs only its
// header's read (and is then renamed away), so many of them cost little.
constexpr std::size_t kMaxNamesPerStart = 10 * kMaxJournalsPerStart;
// Lines a start logs of the files it leaves alone; the rest are counted.
constexpr std::size_t kMaxLinesLeftAlone = 20;
// What is read of a file before it is taken for a journal: more than the
// longest header line.
constexpr std::size_t kHeaderBytes = 32;
// Added to the name of a file no start can use as a journal.
constexpr const char* kRejectedExtension = ".rejected";

// How a start left a set killed among its renames.
enum class SetOutcome { finished, undone, superseded };

// One target of a set as its journal last recorded it.
struct Entry {
    std::string name;      // the target's name in the folder
    std::string temporary; // the new file's temporary name
    std::string kept;      // the old file's second name; empty when there was none
    std::optional<FileIdentity> newFile; // under temporary, then under name once renamed
    std::optional<FileIdentity> oldFile; // under name, then under kept once kept
    bool renameRecorded = false; // the journal holds the record of its rename
    // Decided at recovery: the new file was renamed to name (proven there, or
    // recorded), and whether what is under name now is the proven new file.
    bool renamed = false;
    bool newAtName = false;
    // Another file has come under name since, or the new file there was
    // changed: neither the writer's new file nor its old one (a later
    // export's, a user's copy or edit).
    bool superseded = false;
};

// A temporary file the writer recorded before naming it.
struct Temporary {
    std::string name;
    FileIdentity identity;
};

// What a journal says.
struct JournalContents {
    std::string folder;
    std::uint64_t folderDevice = 0, folderInode = 0;
    bool hasFolder = false;
    // The folder's parent as the writer found it; older journals lack it.
    std::uint64_t parentDevice = 0, parentInode = 0;
    bool hasParent = false;
    std::unordered_set<std::string> targetSet;
    std::vector<Temporary> temporaries;
    std::vector<Entry> entries;
    bool committed = false; // entries complete: second names and renames may have begun
    bool older = false;     // an older engine's journal: no temporary file recorded
};

// Splits a line into its words; false when it has more than `most`.
bool words(const std::string& line, std::vector<std::string>& out, std::size_t most) {
    out.clear();
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
        if (out.size() == most)
            return false;
        out.push_back(std::move(word));
    }
    return true;
}

bool readNumber(const std::string& word, std::uint64_t& value) {
    if (word.empty() || word.size() > 20 || word.find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(word.c_str(), &end, 10);
    value = v;
    return errno == 0 && end != nullptr && *end == '\0';
}

bool readFolder(const std::string& path, const std::string& device, const std::string& inode, JournalContents& out) {
    std::string folder;
    std::uint64_t dev = 0, ino = 0;
    if (!FileSetJournal::readBytesField(path, folder) || folder.empty() || folder[0] != '/' ||
        folder.find('\0') != std::string::npos || !readNumber(device, dev) || !readNumber(inode, ino))
        return false;
    if (out.hasFolder)
        return folder == out.folder && dev == out.folderDevice && ino == out.folderInode;
    out.folder = folder;
    out.folderDevice = dev;
    out.folderInode = ino;
    out.hasFolder = true;
    return true;
}

// An entry's fields (name, temporary, new file, kept name, old file), each
// name a plain one of the form the writer gives it.
bool readEntry(const std::vector<std::string>& w, std::size_t at, int version, Entry& e) {
    if (!FileSetJournal::readBytesField(w[at], e.name) || !FileSetJournal::readBytesField(w[at + 1], e.temporary) ||
        !FileSetJournal::readBytesField(w[at + 3], e.kept))
        return false;
    if (!FileSetJournal::plainName(e.name) || !isTemporarySiblingName(e.temporary, e.name) ||
        !FileSetJournal::plainName(e.temporary) ||
        (!e.kept.empty() && (!isKeptSiblingName(e.kept, e.name) || !FileSetJournal::plainName(e.kept))))
        return false;
    if (version == 1) {
        std::uint64_t ignored = 0;
        return readNumber(w[at + 2], ignored) && readNumber(w[at + 4], ignored);
    }
    return FileSetJournal::readIdentityField(w[at + 2], e.newFile) && e.newFile &&
           FileSetJournal::readIdentityField(w[at + 4], e.oldFile) && e.oldFile.has_value() == !e.kept.empty();
}

// One line after the header; false when it is not one this engine writes.
bool readLine(const std::string& line, int version, JournalContents& out, std::vector<bool>& recorded,
              bool& linked) {
    std::vector<std::string> w;
    if (!words(line, w, 9) || w.empty())
        return false;
    const std::string& word = w[0];
    std::uint64_t i = 0;
    if (word == "folder" && version == 3 && (w.size() == 4 || w.size() == 6) && !out.hasFolder) {
        out.hasParent = w.size() == 6;
        return readFolder(w[1], w[2], w[3], out) &&
               (!out.hasParent || (readNumber(w[4], out.parentDevice) && readNumber(w[5], out.parentInode)));
    }
    if (!out.hasFolder && version == 3)
        return false; // the folder comes first
    if (word == "target" && w.size() == 2) {
        std::string target;
        if (!FileSetJournal::readBytesField(w[1], target))
            return false;
        if (version == 3) {
            if (!FileSetJournal::plainName(target))
                return false;
            out.targetSet.insert(target);
        }
        return version >= 2; // an older engine's targets are paths, and prove nothing
    }
    if (word == "temporary" && version == 3 && w.size() == 4) {
        // The temporary file of a target named before it.
        Temporary t;
        std::string target;
        std::optional<FileIdentity> identity;
        if (!FileSetJournal::readBytesField(w[1], target) || out.targetSet.count(target) == 0 ||
            !FileSetJournal::readBytesField(w[2], t.name) || !FileSetJournal::plainName(t.name) ||
            !isTemporarySiblingName(t.name, target) || !FileSetJournal::readIdentityField(w[3], identity) || !identity)
            return false;
        t.identity = *identity;
        out.temporaries.push_back(std::move(t));
        return true;
    }
    if (word == "entry" && !out.committed) {
        Entry e;
        const std::size_t at = version == 3 ? 1 : 4; // older engines name the folder in every entry
        if (w.size() != at + 5 || (version < 3 && !readFolder(w[1], w[2], w[3], out)) || !readEntry(w, at, version, e))
            return false;
        out.entries.push_back(std::move(e));
        return true;
    }
    if ((word == "commit" && version >= 2) || (word == "end" && version == 1)) {
        if (w.size() != 1 || out.committed)
            return false;
        out.committed = true;
        recorded.assign(out.entries.size(), false);
        return true;
    }
    if (!out.committed || version == 1)
        return false;
    if (word == "linked" && w.size() == 1) {
        linked = true;
        return true;
    }
    if (word == "kept" && w.size() == 3 && readNumber(w[1], i) && i < out.entries.size()) {
        std::optional<FileIdentity> identity;
        if (!FileSetJournal::readIdentityField(w[2], identity) || out.entries[i].kept.empty())
            return false;
        out.entries[i].oldFile = identity;
        return true;
    }
    if (word == "renamed" && w.size() == 4 && readNumber(w[1], i) && i < out.entries.size()) {
        std::optional<FileIdentity> newFile, oldFile;
        if (!FileSetJournal::readIdentityField(w[2], newFile) || !FileSetJournal::readIdentityField(w[3], oldFile))
            return false;
        out.entries[i].newFile = newFile;
        if (oldFile)
            out.entries[i].oldFile = oldFile;
        recorded[i] = true;
        out.entries[i].renameRecorded = true;
        return true;
    }
    return false;
}

// The whole lines of a journal (a line cut by a kill is not there). False,
// with why, for a text that is not a journal this engine or an older one writes.
bool parseJournal(const std::string& text, JournalContents& out, std::string& why) {
    const std::size_t whole = text.rfind('\n');
    std::istringstream in(text.substr(0, whole == std::string::npos ? 0 : whole + 1));
    std::string line;
    if (!std::getline(in, line)) {
        out.hasFolder = false;
        return true; // cut short while it was first written: it was never named
    }
    const int version = line == FileSetJournal::kHeader         ? 3
                        : line == FileSetJournal::kSecondHeader ? 2
                        : line == FileSetJournal::kFirstHeader  ? 1
                                                                : 0;
    if (version == 0) {
        why = "not a journal of this engine";
        return false;
    }
    out.older = version < 3;
    bool linked = false;
    std::vector<bool> recorded;
    for (int number = 2; std::getline(in, line); ++number) {
        if (!readLine(line, version, out, recorded, linked)) {
            why = "line " + std::to_string(number) + " is not one this engine writes";
            return false;
        }
    }
    if (version == 1)
        for (Entry& e : out.entries)
            e.newFile = e.oldFile = std::nullopt;
    if (!out.committed) {
        out.entries.clear();
        return true;
    }
    return true;
}

// The identity of what is under a name in the folder (a link not followed),
// when it is a regular file of this user.
std::optional<FileIdentity> identityAt(int directoryFd, const std::string& name) {
    struct stat st{};
    if (name.empty() || ::fstatat(directoryFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid())
        return std::nullopt;
    return FileIdentity::of(st);
}

// Whether a file found is the one recorded: the same file with the same
// content (size and modification time), whose status change time may have
// moved on (a step after its record, a change of mode, a second name). A file
// written anew or edited since differs in its modification time at least.
bool proven(const std::optional<FileIdentity>& found, const std::optional<FileIdentity>& recorded) {
    return found && recorded && found->sameFile(*recorded) && found->size == recorded->size &&
           found->modifiedNanos == recorded->modifiedNanos && found->changedNanos >= recorded->changedNanos;
}

// Whether a file found under a temporary name is the one the writer recorded
// before it named it: the same file, changed no earlier (naming it, writing
// it and renaming it all change it later).
bool provenTemporary(const std::optional<FileIdentity>& found, const FileIdentity& recorded) {
    return found && found->sameFile(recorded) && found->changedNanos >= recorded.changedNanos;
}

// The changes of one journal's repair in its open folder. A change that
// fails for a reason other than the file being gone marks the repair
// unfinished: the journal then stays for a later start.
class Repair {
public:
    Repair(int folderFd, std::string folder, FileSetRecovery& out)
        : folderFd_(folderFd), folder_(std::move(folder)), out_(out) {}

    int folderFd() const { return folderFd_; }
    bool unfinished() const { return unfinished_; }
    std::string path(const std::string& name) const { return folder_ + "/" + name; }

    bool remove(const std::string& name) {
        if (::unlinkat(folderFd_, name.c_str(), 0) == 0)
            return true;
        failed(errno, path(name) + " could not be removed now");
        return false;
    }
    bool rename(const std::string& from, const std::string& to) {
        if (::renameat(folderFd_, from.c_str(), folderFd_, to.c_str()) == 0)
            return true;
        failed(errno, path(from) + " could not be renamed to " + to + " now");
        return false;
    }
    // Removes a temporary file when it is still the one recorded.
    void removeTemporary(const std::string& name, const FileIdentity& recorded) {
        if (provenTemporary(identityAt(folderFd_, name), recorded) && remove(name))
            ++out_.temporariesRemoved;
    }
    void problem(const std::string& text) { out_.problems.push_back(text); }

private:
    void failed(int error, const std::string& text) {
        if (error == ENOENT)
            return; // gone meanwhile: nothing to do for it
        unfinished_ = true;
        out_.problems.push_back(text + " (" + std::strerror(error) + "); its journal stays for a later start");
    }

    int folderFd_;
    std::string folder_;
    FileSetRecovery& out_;
    bool unfinished_ = false;
};

// Whether what is under an entry's name now is neither the writer's new file
// as the journal proves it nor the old file (written anew or edited since,
// or not a file). The old file edited in place is still the old one: its
// second name is a link to it, and putting it back keeps the edit. An older
// engine's journal, which proves no new file, never says so.
bool supersededAt(const Entry& e, int fd) {
    struct stat st{};
    if (!e.newFile || ::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    const std::optional<FileIdentity> found = identityAt(fd, e.name);
    return !proven(found, e.newFile) && !(found && e.oldFile && found->sameFile(*e.oldFile));
}

// Whether an entry can be put back: the old file can go under its name
// again (or the new one be removed when there was none) without losing a
// file the journal does not prove.
bool undoable(const Entry& e, int fd) {
    if (!e.renamed)
        return true;
    struct stat st{};
    const bool nameFree = e.newAtName || ::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0;
    return nameFree && (e.kept.empty() ? e.newAtName : proven(identityAt(fd, e.kept), e.oldFile));
}

// Whether an entry not yet renamed can be: its new file is under its
// temporary name, and under its name is the old file (also under its second
// name) or nothing.
bool finishable(const Entry& e, int fd) {
    if (e.renamed)
        return true;
    if (!proven(identityAt(fd, e.temporary), e.newFile))
        return false;
    struct stat st{};
    if (::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return true;
    return proven(identityAt(fd, e.name), e.oldFile) && !e.kept.empty() &&
           proven(identityAt(fd, e.kept), e.oldFile);
}

// Leaves the file that came under a superseded entry's name as it is and
// removes what the writer left beside it: its new file still under its
// temporary name, and its old file's second name (that file was replaced
// under its name since, as the export would have replaced it).
void dropSuperseded(const Entry& e, Repair& repair) {
    const int fd = repair.folderFd();
    if (!e.renamed && e.newFile)
        repair.removeTemporary(e.temporary, *e.newFile);
    if (!e.kept.empty() && proven(identityAt(fd, e.kept), e.oldFile))
        repair.remove(e.kept);
    repair.problem(repair.path(e.name) + " left as it is, written or changed since the interrupted export");
}

// Puts one entry of a set being undone back as far as its files are proven:
// the old file under its name again (or the new one removed when there was
// none), the new file's temporary name removed.
void undoEntry(Entry& e, Repair& repair) {
    if (e.superseded) {
        dropSuperseded(e, repair);
        return;
    }
    const int fd = repair.folderFd();
    const std::optional<FileIdentity> kept = e.kept.empty() ? std::nullopt : identityAt(fd, e.kept);
    const bool keptProven = proven(kept, e.oldFile);
    if (e.renamed) {
        if (!undoable(e, fd))
            repair.problem(repair.path(e.name) + " left as it is (" +
                           (!e.newAtName ? std::string("changed since the interrupted export wrote it")
                            : kept       ? "the earlier file is " + repair.path(e.kept) + ", changed since"
                                         : std::string("the earlier file is gone")) +
                           ")");
        else if (e.kept.empty())
            repair.remove(e.name);
        else
            repair.rename(e.kept, e.name);
        return;
    }
    if (e.newFile)
        repair.removeTemporary(e.temporary, *e.newFile);
    if (!kept)
        return;
    const std::optional<FileIdentity> named = identityAt(fd, e.name);
    struct stat st{};
    const bool nameTaken = ::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (named && named->sameFile(*kept))
        repair.remove(e.kept); // a second name of the file still in place
    else if (!nameTaken && keptProven)
        repair.rename(e.kept, e.name);
    else
        repair.problem(repair.path(e.name) + " left alone, not the file the interrupted export left there " +
                       "(its earlier file is " + repair.path(e.kept) + ")");
}

// Finishes one entry: its new file under its name (renamed there now when it
// was not yet), its earlier file's second name removed.
void finishEntry(const Entry& e, Repair& repair) {
    if (e.superseded) {
        dropSuperseded(e, repair);
        return;
    }
    const int fd = repair.folderFd();
    if (!e.renamed && !repair.rename(e.temporary, e.name))
        return;
    if (e.renamed && !e.newAtName)
        repair.problem(repair.path(e.name) + " left as it is, changed since the interrupted export wrote it");
    const std::optional<FileIdentity> kept = e.kept.empty() ? std::nullopt : identityAt(fd, e.kept);
    if (proven(kept, e.oldFile))
        repair.remove(e.kept);
    else if (kept)
        repair.problem(repair.path(e.kept) + " left alone, not the earlier file the export kept there");
}

// Finishes or undoes one journal's set. A set whose every new file was
// renamed is finished. Any other is undone, unless an entry cannot be put back
// (its file under its name changed since, or its earlier file changed or
// gone): then it is finished when every other entry can be, so old and new
// files are never left mixed where the journal proves which is which. An
// entry whose name another writer has filled since is left to that writer's
// file either way, and counts as finishable.
SetOutcome recoverEntries(std::vector<Entry>& entries, Repair& repair) {
    const int fd = repair.folderFd();
    bool all = true, stuck = false, forward = true, everySuperseded = !entries.empty();
    for (Entry& e : entries) {
        e.superseded = supersededAt(e, fd);
        e.newAtName = proven(identityAt(fd, e.name), e.newFile);
        // The old file back under its name after a recorded rename: an
        // earlier start put it back before it was killed. Undone already.
        const bool back = !e.newAtName && e.renameRecorded && !e.kept.empty() &&
                          proven(identityAt(fd, e.name), e.oldFile);
        e.renamed = e.newAtName || (e.renameRecorded && !back);
        everySuperseded = everySuperseded && e.superseded;
        all = all && (e.renamed || e.superseded);
        stuck = stuck || e.superseded || !undoable(e, fd);
        forward = forward && (e.superseded || finishable(e, fd));
    }
    if (all || (stuck && forward)) {
        for (const Entry& e : entries)
            finishEntry(e, repair);
        return everySuperseded ? SetOutcome::superseded : SetOutcome::finished;
    }
    if (stuck)
        repair.problem("the set in " + repair.path("") +
                       " could be neither finished nor put back whole; each file the journal proves is put back");
    for (Entry& e : entries)
        undoEntry(e, repair);
    return SetOutcome::undone;
}

// Whether the first bytes of a file begin a journal this engine or an older
// one writes: a header line, or a first line cut short while it was written.
bool journalHeader(const std::string& start) {
    const std::size_t end = start.find('\n');
    const std::string line = start.substr(0, end);
    for (const char* header :
         {FileSetJournal::kHeader, FileSetJournal::kSecondHeader, FileSetJournal::kFirstHeader}) {
        if (end != std::string::npos ? line == header : std::string(header).compare(0, line.size(), line) == 0)
            return true;
    }
    return false;
}

// Whether the first bytes of a file begin a journal of a format this engine
// does not know (a later engine's): "quenlar-file-set " and a number.
bool unknownJournalHeader(const std::string& start) {
    const std::string prefix = "quenlar-file-set ";
    const std::size_t end = start.find('\n');
    if (end == std::string::npos || end <= prefix.size() || start.compare(0, prefix.size(), prefix) != 0)
        return false;
    return start.find_first_not_of("0123456789", prefix.size()) == end && start[prefix.size()] != '0';
}

// Why a name in the journal folder that is no regular file of this user is
// left alone (and under its name: it may be no file this engine should move).
constexpr const char* kNotUsersFile = "not a regular file of this user";
// Why a journal of a later engine is left alone, under its name: that engine
// may still read it.
constexpr const char* kUnknownFormat = "a journal of a format this engine does not know";

// Moves a file of this user that no start can use as a journal out of the
// names journals have ("<name>.rejected", never over another file), so no
// later start spends anything on it; its bytes stay for a look. The line of
// `out` about it says where it went.
bool reject(int folderFd, const std::string& name, std::string& line) {
    const std::string rejected = name + kRejectedExtension;
    if (::renameat2(folderFd, name.c_str(), folderFd, rejected.c_str(), RENAME_NOREPLACE) != 0)
        return false;
    line += "; renamed to " + rejected + ", which no start reads"; // synced with the start's last step
    return true;
}

// Reads the journal at name in the folder if no live writer holds it: its
// lock stays taken through `fd` for the caller. False when it is held, or
// with why when it is not a regular file of this user, too large, unreadable
// or begins with no journal's header (only that header is read of it then).
// `budget` is what this start may still read of journals; a journal larger
// than that is left for a later start (`more`), read of it only its header.
bool takeJournal(int folderFd, const std::string& name, std::size_t& budget, int& fd, std::string& text,
                 std::string& why, bool& more) {
    fd = ::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        why = kNotUsersFile;
    else if (static_cast<std::size_t>(st.st_size) > FileSetJournal::kMaxBytes)
        why = "larger than " + std::to_string(FileSetJournal::kMaxBytes) + " bytes";
    if (why.empty()) {
        std::string start(kHeaderBytes, '\0');
        const ssize_t n = ::pread(fd, start.data(), start.size(), 0);
        start.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        if (!journalHeader(start))
            why = unknownJournalHeader(start) ? kUnknownFormat : "not a journal of this engine";
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    const bool later = why.empty() && size > budget;
    if (!why.empty() || later || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        more = more || later;
        return false;
    }
    budget -= size;
    text.resize(size);
    const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return true;
}

// The folder a journal names, open; -1 when it cannot be opened now, or
// another folder is under its path now, or the path reaches it through a
// link (a writer records the path the kernel gives its open folder).
int openJournalFolder(const JournalContents& journal) {
    const int fd = ::open(journal.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st{};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || st.st_dev != journal.folderDevice || st.st_ino != journal.folderInode ||
                    openFolderPath(fd) != journal.folder)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the folder a journal names is gone from its path for good: its
// parent is the very folder (device and inode) the writer recorded, on the
// file system that held the folder, and nothing at all is under the folder's
// name in it (it was moved or deleted). Anything else may be a file system
// away rather than gone: an empty mount point, a folder or a parent mounted
// elsewhere meanwhile, a journal with no parent recorded. It is not gone then.
bool journalFolderGone(const JournalContents& journal) {
    const std::size_t slash = journal.folder.find_last_of('/');
    if (!journal.hasParent || slash == std::string::npos || journal.folder == "/")
        return false;
    struct stat parent{}, here{};
    const std::string parentPath = slash == 0 ? std::string("/") : journal.folder.substr(0, slash);
    if (::lstat(parentPath.c_str(), &parent) != 0 || !S_ISDIR(parent.st_mode) ||
        parent.st_dev != journal.parentDevice || parent.st_ino != journal.parentInode ||
        parent.st_dev != journal.folderDevice)
        return false;
    return ::lstat(journal.folder.c_str(), &here) != 0 && errno == ENOENT;
}

// Puts right what one journal's writer left; true when nothing more is
// needed of the journal.
bool recoverJournal(JournalContents& journal, const std::string& journalPath, FileSetRecovery& out) {
    if (!journal.hasFolder)
        return true; // never named, or an older engine's journal of a set it never began to rename
    const int folderFd = openJournalFolder(journal);
    if (folderFd < 0) {
        if (journalFolderGone(journal)) {
            out.problems.push_back(journal.folder + " is no longer the folder the interrupted export wrote into " +
                                   "(moved or deleted since); its journal " + journalPath +
                                   " is dropped with nothing put right");
            return true;
        }
        out.problems.push_back(journal.folder + " is not there now; its journal " + journalPath +
                               " stays for a later start");
        return false;
    }
    // A live writer replacing files in the folder holds it locked meanwhile
    // (FileSetCommit): the repair waits for a later start then.
    FolderLock writers;
    if (!writers.take(folderFd, std::chrono::milliseconds(0))) {
        out.problems.push_back(journal.folder + " is being written by another engine now; its journal " +
                               journalPath + " stays for a later start");
        ::close(folderFd);
        return false;
    }
    Repair repair(folderFd, journal.folder, out);
    const SetOutcome outcome = journal.committed ? recoverEntries(journal.entries, repair) : SetOutcome::undone;
    for (const Temporary& t : journal.temporaries)
        repair.removeTemporary(t.name, t.identity);
    if (!repair.unfinished()) {
        if (!journal.committed) {
            if (!journal.older)
                ++out.unwritten;
        } else {
            ++(outcome == SetOutcome::finished ? out.finished
               : outcome == SetOutcome::undone ? out.undone
                                               : out.superseded);
        }
    }
    ::fsync(folderFd);
    writers.release();
    ::close(folderFd);
    return !repair.unfinished();
}

// A journal read, its lock let go until its turn.
struct TakenJournal {
    std::string name;
    JournalContents journal;
    struct stat state{};
};

// Locks a journal read earlier again: the fd holding its lock, or -1 when it
// is held, gone, or no longer the file read (another start took it meanwhile).
int retakeJournal(int folderFd, const TakenJournal& t) {
    const int fd = ::openat(folderFd, t.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st{};
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &st) != 0 || st.st_nlink == 0 ||
        st.st_dev != t.state.st_dev || st.st_ino != t.state.st_ino || st.st_size != t.state.st_size ||
        st.st_mtim.tv_sec != t.state.st_mtim.tv_sec || st.st_mtim.tv_nsec != t.state.st_mtim.tv_nsec) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

FileSetRecovery recoverFileSets(const std::string& journalFolder) {
    FileSetRecovery out;
    const int folderFd = openFileSetJournalFolder(journalFolder, false);
    if (folderFd < 0)
        return out;
    JournalListing listing = listJournalNames(folderFd, kMaxNamesPerStart);
    bool more = listing.more;
    std::size_t budget = kMaxBytesPerStart, leftAlone = 0;
    bool changed = false; // the folder, synced at the end when so
    std::vector<TakenJournal> taken;
    const auto leave = [&](const std::string& name, const std::string& why, bool keepName) {
        std::string line = "journal " + journalFolder + "/" + name + " left alone: " + why;
        if (!keepName && reject(folderFd, name, line))
            changed = true;
        if (++leftAlone <= kMaxLinesLeftAlone)
            out.problems.push_back(std::move(line));
    };
    // Read, smallest first, within the bounds: what each journal says.
    for (const std::string& name : listing.names) {
        if (taken.size() == kMaxJournalsPerStart) {
            more = true;
            break;
        }
        int fd = -1;
        std::string text, why;
        if (!takeJournal(folderFd, name, budget, fd, text, why, more)) {
            if (!why.empty())
                leave(name, why, why == kNotUsersFile || why == kUnknownFormat);
            continue; // else its writer lives, or it waits for a later start
        }
        TakenJournal t;
        t.name = name;
        if (!parseJournal(text, t.journal, why)) {
            leave(name, why, false); // held by its lock still: no writer is at it
        } else if (!t.journal.hasFolder) {
            // Never named a folder: nothing to put right.
            changed = ::unlinkat(folderFd, name.c_str(), 0) == 0 || changed;
        } else {
            struct stat st{};
            ::fstat(fd, &st);
            t.state = st;
            taken.push_back(std::move(t));
        }
        ::close(fd);
    }
    // Then put right, a folder's newest journal first: a later writer's set
    // is finished or undone before an earlier one's in the same folder, so
    // each finds its own files as it left them.
    std::sort(taken.begin(), taken.end(), [](const TakenJournal& a, const TakenJournal& b) {
        const auto key = [](const TakenJournal& t) {
            return std::make_tuple(t.journal.folderDevice, t.journal.folderInode, -t.state.st_mtim.tv_sec,
                                   -t.state.st_mtim.tv_nsec);
        };
        return key(a) < key(b);
    });
    for (TakenJournal& t : taken) {
        const int fd = retakeJournal(folderFd, t);
        if (fd < 0)
            continue; // another start has it, or had it meanwhile
        if (recoverJournal(t.journal, journalFolder + "/" + t.name, out)) {
            ::unlinkat(folderFd, t.name.c_str(), 0);
            ::fsync(folderFd);
        } else {
            ++out.waiting;
        }
        ::close(fd);
    }
    if (leftAlone > kMaxLinesLeftAlone)
        out.problems.push_back(std::to_string(leftAlone - kMaxLinesLeftAlone) + " more files in " + journalFolder +
                               " left alone");
    if (listing.notFiles > 0)
        out.problems.push_back(std::to_string(listing.notFiles) + " journal names in " + journalFolder +
                               " are no regular files; left alone");
    if (more)
        out.problems.push_back("more journals than one start reads are in " + journalFolder +
                               "; the rest wait for a later start");
    if (changed)
        ::fsync(folderFd);
    ::close(folderFd);
    return out;
}

} // namespace quenlar::engine
