#include "engine/platform/FileSetCommit.h"

#include "engine/platform/ProcessStdio.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quenlar::engine {

std::function<void(int n)> FileSetCommit::beforeRename;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxJournalBytes = std::size_t{16} << 20;

// One target of a set: where it is, its new file (under a temporary name) and
// its old file (kept under a second name while the set is replaced), with
// the identities last recorded for both.
struct Entry {
    std::string folder;     // absolute path of the target's folder
    int directoryFd = -1;   // the folder, open (borrowed in a commit, owned in a recovery)
    std::uint64_t folderDevice = 0;
    std::uint64_t folderInode = 0;
    std::string name;       // the target's name in the folder
    std::string temporary;  // the new file's temporary name
    std::string kept;       // the old file's second name; empty when there was none
    std::optional<FileIdentity> newFile; // under its temporary name, then under name once renamed
    std::optional<FileIdentity> oldFile; // under name, then under kept once kept
    // Recovery: a step may have changed the file after its last record (a
    // kill between the step and its record), so its status change time may
    // be later than recorded.
    bool newInFlight = false;
    bool oldInFlight = false;
    bool linked = false;    // kept is a second link (the old file is also still under name)
    bool aside = false;     // kept is the old file renamed away (no hard links here)
    bool renamed = false;   // the new file is under name
};

std::string entryLine(const Entry& e) {
    return "entry " + FileSetJournal::bytesField(e.folder) + ' ' + std::to_string(e.folderDevice) + ' ' +
           std::to_string(e.folderInode) + ' ' + FileSetJournal::bytesField(e.name) + ' ' +
           FileSetJournal::bytesField(e.temporary) + ' ' + FileSetJournal::identityField(e.newFile) + ' ' +
           FileSetJournal::bytesField(e.kept) + ' ' + FileSetJournal::identityField(e.oldFile) + "\n";
}

// What a journal says: the targets it was going to write and, once its
// renames began, its entries with the identities last recorded.
struct JournalContents {
    std::vector<std::string> targets;
    std::vector<Entry> entries;
    bool committed = false; // entries complete: second names and renames may have begun
};

// An entry line of either journal form; false when it is not one.
bool parseEntry(std::istringstream& fields, bool identities, Entry& e) {
    std::string folder, name, temporary, kept, newFile, oldFile;
    std::uint64_t newInode = 0, oldInode = 0;
    if (!(fields >> folder >> e.folderDevice >> e.folderInode >> name >> temporary))
        return false;
    if (identities ? !(fields >> newFile >> kept >> oldFile) : !(fields >> newInode >> kept >> oldInode))
        return false;
    return FileSetJournal::readBytesField(folder, e.folder) && FileSetJournal::readBytesField(name, e.name) &&
           FileSetJournal::readBytesField(temporary, e.temporary) && FileSetJournal::readBytesField(kept, e.kept) &&
           (!identities || (FileSetJournal::readIdentityField(newFile, e.newFile) &&
                            FileSetJournal::readIdentityField(oldFile, e.oldFile)));
}

// The whole lines of a journal (a line cut by a kill is not there). An older
// engine's journal has entries with inode numbers only, which prove no file,
// and is complete at its "end". False for a text that is no journal.
bool parseJournal(const std::string& text, JournalContents& out) {
    std::istringstream in(text.substr(0, text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1));
    std::string line;
    if (!std::getline(in, line))
        return false;
    const bool current = line == FileSetJournal::kHeader;
    if (!current && line != FileSetJournal::kFirstHeader)
        return false;
    bool linked = false;
    std::vector<bool> recorded;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string word;
        fields >> word;
        std::size_t i = 0;
        if (word == "target" && current) {
            std::string field, path;
            if (fields >> field && FileSetJournal::readBytesField(field, path))
                out.targets.push_back(path);
        } else if (word == "entry" && !out.committed) {
            Entry e;
            if (!parseEntry(fields, current, e))
                return false;
            if (!current)
                e.newFile = e.oldFile = std::nullopt;
            out.entries.push_back(std::move(e));
        } else if ((word == "commit" && current) || (word == "end" && !current)) {
            out.committed = true;
            recorded.assign(out.entries.size(), false);
        } else if (word == "kept" && out.committed && fields >> i && i < out.entries.size()) {
            std::string field;
            std::optional<FileIdentity> identity;
            if (fields >> field && FileSetJournal::readIdentityField(field, identity))
                out.entries[i].oldFile = identity;
        } else if (word == "linked" && out.committed) {
            linked = true;
        } else if (word == "renamed" && out.committed && fields >> i && i < out.entries.size()) {
            std::string newField, oldField;
            std::optional<FileIdentity> newFile, oldFile;
            if (fields >> newField >> oldField && FileSetJournal::readIdentityField(newField, newFile) &&
                FileSetJournal::readIdentityField(oldField, oldFile)) {
                out.entries[i].newFile = newFile;
                if (oldFile)
                    out.entries[i].oldFile = oldFile;
                recorded[i] = true;
            }
        }
    }
    if (!out.committed) {
        out.entries.clear();
        return true;
    }
    // The one step a kill can have cut before its record: the second names
    // (all made before their records), else the first rename not recorded.
    if (!linked) {
        for (Entry& e : out.entries)
            e.oldInFlight = true;
    } else {
        for (std::size_t i = 0; i < out.entries.size(); ++i)
            if (!recorded[i]) {
                out.entries[i].newInFlight = out.entries[i].oldInFlight = true;
                break;
            }
    }
    return true;
}

// The absolute path of an open folder, as the kernel names it.
std::string folderPathOf(int directoryFd, const std::string& fallback) {
    char path[4096];
    const std::string self = "/proc/self/fd/" + std::to_string(directoryFd);
    const ssize_t n = ::readlink(self.c_str(), path, sizeof path - 1);
    if (n > 0 && path[0] == '/')
        return std::string(path, static_cast<std::size_t>(n));
    std::error_code ec;
    const fs::path absolute = fs::absolute(fallback, ec);
    return ec ? fallback : absolute.lexically_normal().string();
}

// The identity of what is under a name in the folder (a link not followed).
std::optional<FileIdentity> identityAt(int directoryFd, const std::string& name) {
    struct stat st{};
    if (name.empty() || ::fstatat(directoryFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return FileIdentity::of(st);
}

// Whether a file found is the one recorded: the same full identity, or, when
// a step may have changed it after its record, the same file with the same
// size and modification time whose status change time moved on. A file
// written anew or edited since differs in its modification time at least.
bool proven(const std::optional<FileIdentity>& found, const std::optional<FileIdentity>& recorded, bool inFlight) {
    if (!found || !recorded)
        return false;
    if (found->sameStatus(*recorded))
        return true;
    return inFlight && found->sameFile(*recorded) && found->size == recorded->size &&
           found->modifiedNanos == recorded->modifiedNanos && found->changedNanos >= recorded->changedNanos;
}

// Flushes each folder of the entries once (many entries share one).
void syncFolders(const std::vector<Entry>& entries) {
    std::map<std::pair<std::uint64_t, std::uint64_t>, bool> synced;
    for (const Entry& e : entries)
        if (e.directoryFd >= 0 && synced.emplace(std::make_pair(e.folderDevice, e.folderInode), true).second)
            ::fsync(e.directoryFd);
}

std::string pathIn(const Entry& e, const std::string& name) { return e.folder + "/" + name; }

// Puts every entry of a failed commit back: renamed ones get their old file
// again (or lose the new one when there was none), kept names of the others
// go. Old files that stay under their kept name are added to `stranded`.
void undoEntries(std::vector<Entry>& entries, std::vector<std::string>& stranded) {
    for (std::size_t i = entries.size(); i-- > 0;) {
        Entry& e = entries[i];
        if (e.renamed) {
            const bool back = e.kept.empty() ? ::unlinkat(e.directoryFd, e.name.c_str(), 0) == 0
                                             : ::renameat(e.directoryFd, e.kept.c_str(), e.directoryFd,
                                                          e.name.c_str()) == 0;
            if (!back && !e.kept.empty())
                stranded.push_back(pathIn(e, e.kept));
        } else if (e.linked) {
            ::unlinkat(e.directoryFd, e.kept.c_str(), 0);
        } else if (e.aside && ::renameat(e.directoryFd, e.kept.c_str(), e.directoryFd, e.name.c_str()) != 0) {
            stranded.push_back(pathIn(e, e.kept));
        }
        e.renamed = e.linked = e.aside = false;
    }
    syncFolders(entries);
}

// Gives the old file of an entry its second name: a hard link, or where the
// file system has none, the old file renamed away. False when neither worked.
bool keepOld(Entry& e) {
    if (e.kept.empty())
        return true;
    if (::linkat(e.directoryFd, e.name.c_str(), e.directoryFd, e.kept.c_str(), 0) == 0) {
        e.linked = true;
        return true;
    }
    if (errno == ENOENT) { // the old file went meanwhile: nothing to keep
        e.kept.clear();
        e.oldFile.reset();
        return true;
    }
    if (errno == EEXIST)
        return false;
    if (::renameat(e.directoryFd, e.name.c_str(), e.directoryFd, e.kept.c_str()) == 0) {
        e.aside = true;
        return true;
    }
    return false;
}

// The journal records of the kept old files, as their second names left them.
std::string keptRecords(const std::vector<Entry>& entries) {
    std::string lines;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (!entries[i].kept.empty())
            lines += "kept " + std::to_string(i) + ' ' +
                     FileSetJournal::identityField(identityAt(entries[i].directoryFd, entries[i].kept)) + "\n";
    return lines + "linked\n";
}

// The journal record of a rename: the new file under its name, the old one under its second name.
std::string renamedRecord(std::size_t i, const Entry& e) {
    return "renamed " + std::to_string(i) + ' ' + FileSetJournal::identityField(identityAt(e.directoryFd, e.name)) +
           ' ' + FileSetJournal::identityField(e.kept.empty() ? std::nullopt : identityAt(e.directoryFd, e.kept)) +
           "\n";
}

} // namespace

FileSetCommit::Outcome FileSetCommit::commit(const std::vector<FileReplacement*>& files, FileSetJournal& journal) {
    Outcome out;
    std::vector<Entry> entries;
    entries.reserve(files.size());
    const auto fail = [&](FileReplacement::Status status, const FileReplacement& file) {
        out.status = status;
        out.failedTarget = file.target_;
        return out;
    };
    for (FileReplacement* file : files) {
        if (file->prepare() != FileReplacement::Status::ok || file->directoryFd_ < 0)
            return fail(FileReplacement::Status::writeFailed, *file);
        Entry e;
        e.directoryFd = file->directoryFd_;
        struct stat folder{};
        if (::fstat(e.directoryFd, &folder) != 0)
            return fail(FileReplacement::Status::writeFailed, *file);
        e.folderDevice = folder.st_dev;
        e.folderInode = folder.st_ino;
        e.folder = folderPathOf(e.directoryFd, file->folder_.empty() ? "." : file->folder_);
        e.name = file->name_;
        e.temporary = file->temporary_;
        e.newFile = identityAt(e.directoryFd, e.temporary);
        if (!e.newFile)
            return fail(FileReplacement::Status::writeFailed, *file);
        struct stat old{};
        if (::fstatat(e.directoryFd, e.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
            // Only a regular file is replaced; anything else that came to the name is left alone.
            if (!S_ISREG(old.st_mode))
                return fail(FileReplacement::Status::replaceFailed, *file);
            e.oldFile = FileIdentity::of(old);
            e.kept = keptSiblingName(e.name);
        }
        entries.push_back(std::move(e));
    }

    if (entries.empty()) {
        journal.remove();
        out.committed = true;
        return out;
    }
    // Nothing is touched unless a later start can put right what a kill leaves.
    std::string lines;
    for (const Entry& e : entries)
        lines += entryLine(e);
    if (!journal.append(lines + "commit\n", true)) {
        out.journalFailed = true;
        return fail(FileReplacement::Status::replaceFailed, *files.front());
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!keepOld(entries[i])) {
            undoEntries(entries, out.stranded);
            return fail(FileReplacement::Status::replaceFailed, *files[i]);
        }
    }
    syncFolders(entries);
    // Records after the first are not synced: a kill loses nothing written,
    // and they only narrow what a start finds proven.
    if (!journal.append(keptRecords(entries), false)) {
        undoEntries(entries, out.stranded);
        out.journalFailed = true;
        return fail(FileReplacement::Status::replaceFailed, *files.front());
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Entry& e = entries[i];
        if (beforeRename)
            beforeRename(static_cast<int>(i) + 1);
        if (::renameat(e.directoryFd, e.temporary.c_str(), e.directoryFd, e.name.c_str()) != 0) {
            undoEntries(entries, out.stranded);
            return fail(FileReplacement::Status::replaceFailed, *files[i]);
        }
        e.renamed = true;
        files[i]->temporary_.clear(); // under its target's name now: no longer the owner's to remove
        journal.append(renamedRecord(i, e), false);
    }
    syncFolders(entries);
    if (beforeRename)
        beforeRename(static_cast<int>(entries.size()) + 1); // after the last rename
    // Every new file is in place: the old ones go, then the journal.
    for (Entry& e : entries)
        if (!e.kept.empty())
            ::unlinkat(e.directoryFd, e.kept.c_str(), 0);
    syncFolders(entries);
    journal.remove();
    for (FileReplacement* file : files)
        file->discard();
    out.committed = true;
    return out;
}

std::string fileSetJournalFolder() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/')
        return (fs::path(state) / "quenlar" / "commits").string();
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return (fs::path(home) / ".local" / "state" / "quenlar" / "commits").string();
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    return ((ec ? fs::path("/tmp") : temp) / ("quenlar-commits-" + std::to_string(::geteuid()))).string();
}

namespace {

// Reads the journal at name in the folder if no live writer holds it: its
// lock stays taken through `fd` for the caller. False when it is held, not a
// regular file of this user, or unreadable.
bool takeJournal(int folderFd, const std::string& name, int& fd, std::string& text) {
    fd = ::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        static_cast<std::size_t>(st.st_size) > kMaxJournalBytes || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        fd = -1;
        return false;
    }
    text.resize(static_cast<std::size_t>(st.st_size));
    const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return true;
}

// Opens the folder of every entry; false when one cannot be opened now, or
// another folder is under its path now: the journal waits for a later start,
// as the folder may come back (a drive or a share that is not there yet).
bool openFolders(std::vector<Entry>& entries, std::map<std::string, int>& opened) {
    for (Entry& e : entries) {
        auto found = opened.find(e.folder);
        if (found == opened.end()) {
            const int fd = ::open(e.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0)
                return false;
            found = opened.emplace(e.folder, fd).first;
        }
        struct stat st{};
        if (::fstat(found->second, &st) != 0 || st.st_dev != e.folderDevice || st.st_ino != e.folderInode)
            return false;
        e.directoryFd = found->second;
    }
    return true;
}

// Puts one entry of a set being undone back as far as its files are proven:
// the old file under its name again (or the new one removed when there was
// none). Anything else is left alone and reported in `problems`.
void undoEntry(Entry& e, std::vector<std::string>& problems) {
    const std::optional<FileIdentity> kept = e.kept.empty() ? std::nullopt : identityAt(e.directoryFd, e.kept);
    const bool keptProven = proven(kept, e.oldFile, e.oldInFlight);
    if (e.renamed) {
        if (e.kept.empty())
            ::unlinkat(e.directoryFd, e.name.c_str(), 0);
        else if (!keptProven || ::renameat(e.directoryFd, e.kept.c_str(), e.directoryFd, e.name.c_str()) != 0)
            problems.push_back(pathIn(e, e.name) + " left as the interrupted export wrote it (" +
                               (kept ? "the earlier file is " + pathIn(e, e.kept) + ", changed since"
                                     : std::string("the earlier file is gone")) +
                               ")");
        return;
    }
    if (!kept)
        return;
    const std::optional<FileIdentity> named = identityAt(e.directoryFd, e.name);
    if (named && named->sameFile(*kept))
        ::unlinkat(e.directoryFd, e.kept.c_str(), 0); // a second name of the file still in place
    else if (!named && keptProven && ::renameat(e.directoryFd, e.kept.c_str(), e.directoryFd, e.name.c_str()) == 0)
        return;
    else
        problems.push_back(pathIn(e, e.name) + " left alone, not the file the interrupted export left there " +
                           "(its earlier file is " + pathIn(e, e.kept) + ")");
}

// Finishes or undoes one journal's set; true when it was finished.
bool recoverEntries(std::vector<Entry>& entries, std::vector<std::string>& problems) {
    bool all = true;
    for (Entry& e : entries) {
        e.renamed = proven(identityAt(e.directoryFd, e.name), e.newFile, e.newInFlight);
        all = all && e.renamed;
    }
    if (all) {
        for (const Entry& e : entries) {
            const std::optional<FileIdentity> kept =
                e.kept.empty() ? std::nullopt : identityAt(e.directoryFd, e.kept);
            if (proven(kept, e.oldFile, e.oldInFlight))
                ::unlinkat(e.directoryFd, e.kept.c_str(), 0);
            else if (kept)
                problems.push_back(pathIn(e, e.kept) + " left alone, not the earlier file the export kept there");
        }
        syncFolders(entries);
        return true;
    }
    for (Entry& e : entries)
        undoEntry(e, problems);
    syncFolders(entries);
    return false;
}

// The names of the journals in the open folder.
std::vector<std::string> journalNames(int folderFd) {
    std::vector<std::string> names;
    const int listFd = ::dup(folderFd);
    if (listFd < 0)
        return names;
    DIR* listing = ::fdopendir(listFd);
    if (listing == nullptr) {
        ::close(listFd);
        return names;
    }
    const std::size_t n = std::char_traits<char>::length(FileSetJournal::kExtension);
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.size() > n && name.compare(name.size() - n, n, FileSetJournal::kExtension) == 0)
            names.push_back(name);
    }
    ::closedir(listing);
    return names;
}

} // namespace

FileSetRecovery recoverFileSets(const std::string& journalFolder) {
    FileSetRecovery out;
    const int folderFd = openFileSetJournalFolder(journalFolder, false);
    if (folderFd < 0)
        return out;
    for (const std::string& name : journalNames(folderFd)) {
        int fd = -1;
        std::string text;
        if (!takeJournal(folderFd, name, fd, text))
            continue; // its writer lives
        JournalContents journal;
        std::map<std::string, int> opened;
        // A journal cut short while it was first written was never named.
        const bool parsed = parseJournal(text, journal);
        bool reachable = !parsed || openFolders(journal.entries, opened);
        if (parsed && reachable && !journal.committed) {
            // Nothing was renamed: what the killed writer left under
            // temporary names goes, and the journal waits for a start that
            // finds every target's folder (one away now may hold some).
            for (const std::string& target : journal.targets)
                reachable = removeStaleTemporaries(target) && reachable;
            if (reachable)
                ++out.unwritten;
        } else if (parsed && reachable) {
            if (recoverEntries(journal.entries, out.problems))
                ++out.finished;
            else
                ++out.undone;
            // The temporaries go once the renames are decided.
            for (const std::string& target : journal.targets)
                removeStaleTemporaries(target);
            for (const Entry& e : journal.entries)
                removeStaleTemporaries(e.directoryFd, e.name);
        }
        if (reachable) {
            ::unlinkat(folderFd, name.c_str(), 0);
            ::fsync(folderFd);
        }
        for (const auto& [path, openedFd] : opened)
            if (openedFd >= 0)
                ::close(openedFd);
        ::close(fd);
    }
    ::close(folderFd);
    return out;
}

} // namespace quenlar::engine
