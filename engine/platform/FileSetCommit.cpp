#include "engine/platform/FileSetCommit.h"

#include "engine/platform/ProcessStdio.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quenlar::engine {

std::function<void(int n)> FileSetCommit::beforeRename;

namespace {

namespace fs = std::filesystem;

constexpr const char* kJournalHeader = "quenlar-file-set 1";
constexpr const char* kJournalEnd = "end";
constexpr const char* kJournalExtension = ".journal";
constexpr std::size_t kMaxJournalBytes = std::size_t{16} << 20;

// One target of a set: where it is, its new file (under a temporary name) and
// its old file (kept under a second name while the set is replaced).
struct Entry {
    std::string folder;     // absolute path of the target's folder
    int directoryFd = -1;   // the folder, open (borrowed in a commit, owned in a recovery)
    std::uint64_t folderDevice = 0;
    std::uint64_t folderInode = 0;
    std::string name;       // the target's name in the folder
    std::string temporary;  // the new file's temporary name
    std::uint64_t newInode = 0;
    std::string kept;       // the old file's second name; empty when there was none
    std::uint64_t oldInode = 0;
    bool linked = false;    // kept is a second link (the old file is also still under name)
    bool aside = false;     // kept is the old file renamed away (no hard links here)
    bool renamed = false;   // the new file is under name
};

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2 + 1);
    for (const char c : bytes) {
        out += digits[static_cast<unsigned char>(c) >> 4];
        out += digits[static_cast<unsigned char>(c) & 15];
    }
    return out.empty() ? "-" : out;
}

bool unhex(const std::string& text, std::string& bytes) {
    bytes.clear();
    if (text == "-")
        return true;
    if (text.size() % 2 != 0)
        return false;
    const auto value = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = value(text[i]);
        const int low = value(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes += static_cast<char>(high * 16 + low);
    }
    return true;
}

std::string journalText(const std::vector<Entry>& entries) {
    std::ostringstream out;
    out << kJournalHeader << "\n";
    for (const Entry& e : entries)
        out << "entry " << hex(e.folder) << ' ' << e.folderDevice << ' ' << e.folderInode << ' ' << hex(e.name)
            << ' ' << hex(e.temporary) << ' ' << e.newInode << ' ' << hex(e.kept) << ' ' << e.oldInode << "\n";
    out << kJournalEnd << "\n";
    return out.str();
}

// The entries of a complete journal; false for one cut short or not a journal.
bool parseJournal(const std::string& text, std::vector<Entry>& entries) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kJournalHeader)
        return false;
    while (std::getline(in, line)) {
        if (line == kJournalEnd)
            return true;
        std::istringstream fields(line);
        std::string word, folder, name, temporary, kept;
        Entry e;
        if (!(fields >> word >> folder >> e.folderDevice >> e.folderInode >> name >> temporary >> e.newInode >> kept >>
              e.oldInode) ||
            word != "entry" || !unhex(folder, e.folder) || !unhex(name, e.name) || !unhex(temporary, e.temporary) ||
            !unhex(kept, e.kept))
            return false;
        entries.push_back(std::move(e));
    }
    return false;
}

// The folder of journals, private to this user; -1 when it cannot be used.
int openJournalFolder(const std::string& folder, bool create) {
    if (folder.empty())
        return -1;
    if (create) {
        std::error_code ignored;
        fs::create_directories(fs::path(folder).parent_path(), ignored);
        ::mkdir(folder.c_str(), 0700);
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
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

// The written journal of one commit, locked while the commit runs.
class Journal {
public:
    ~Journal() { remove(); }
    bool write(const std::string& folder, const std::vector<Entry>& entries) {
        folderFd_ = openJournalFolder(folder, true);
        if (folderFd_ < 0)
            return false;
        // Written and locked unnamed, then named: a start that looks at the
        // folder meanwhile finds the journal whole and locked, or not at all.
        const std::string text = journalText(entries);
        const int unnamed = ::openat(folderFd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (unnamed >= 0) {
            if (::flock(unnamed, LOCK_EX | LOCK_NB) != 0 || !writeAll(unnamed, text.data(), text.size()) ||
                ::fsync(unnamed) != 0) {
                ::close(unnamed);
                remove();
                return false;
            }
            const std::string self = "/proc/self/fd/" + std::to_string(unnamed);
            for (int attempt = 0; attempt < 8 && fd_ < 0; ++attempt) {
                const std::string name = newName();
                if (::linkat(AT_FDCWD, self.c_str(), folderFd_, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
                    ::linkat(unnamed, "", folderFd_, name.c_str(), AT_EMPTY_PATH) == 0) {
                    fd_ = unnamed;
                    name_ = name;
                } else if (errno != EEXIST) {
                    break;
                }
            }
            if (fd_ < 0)
                ::close(unnamed);
        } else {
            // No unnamed files here: created under its name and locked at once.
            for (int attempt = 0; attempt < 8 && fd_ < 0; ++attempt) {
                const std::string name = newName();
                fd_ = ::openat(folderFd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
                if (fd_ >= 0)
                    name_ = name;
                else if (errno != EEXIST)
                    break;
            }
            if (fd_ >= 0 && (::flock(fd_, LOCK_EX | LOCK_NB) != 0 || !writeAll(fd_, text.data(), text.size()) ||
                             ::fsync(fd_) != 0)) {
                remove();
                return false;
            }
        }
        if (fd_ < 0 || ::fsync(folderFd_) != 0) {
            remove();
            return false;
        }
        return true;
    }
    void remove() {
        if (fd_ >= 0) {
            ::unlinkat(folderFd_, name_.c_str(), 0);
            ::fsync(folderFd_);
            ::close(fd_);
        }
        if (folderFd_ >= 0)
            ::close(folderFd_);
        fd_ = folderFd_ = -1;
    }

private:
    static std::string newName() {
        thread_local std::mt19937_64 generator{std::random_device{}()};
        char name[64];
        std::snprintf(name, sizeof name, "%d-%016llx%s", static_cast<int>(::getpid()),
                      static_cast<unsigned long long>(generator()), kJournalExtension);
        return name;
    }

    int folderFd_ = -1;
    int fd_ = -1;
    std::string name_;
};

bool inodeAt(int directoryFd, const std::string& name, std::uint64_t& inode) {
    struct stat st{};
    if (::fstatat(directoryFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    inode = st.st_ino;
    return true;
}

bool holds(int directoryFd, const std::string& name, std::uint64_t inode) {
    std::uint64_t found = 0;
    return !name.empty() && inode != 0 && inodeAt(directoryFd, name, found) && found == inode;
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
        e.oldInode = 0;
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

} // namespace

FileSetCommit::Outcome FileSetCommit::commit(const std::vector<FileReplacement*>& files,
                                             const std::string& journalFolder) {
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
        if (!inodeAt(e.directoryFd, e.temporary, e.newInode))
            return fail(FileReplacement::Status::writeFailed, *file);
        struct stat old{};
        if (::fstatat(e.directoryFd, e.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
            // Only a regular file is replaced; anything else that came to the name is left alone.
            if (!S_ISREG(old.st_mode))
                return fail(FileReplacement::Status::replaceFailed, *file);
            e.oldInode = old.st_ino;
            e.kept = keptSiblingName(e.name);
        }
        entries.push_back(std::move(e));
    }

    // Without a journal the set is still all or none while the engine lives.
    Journal journal;
    (void)journal.write(journalFolder, entries);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!keepOld(entries[i])) {
            undoEntries(entries, out.stranded);
            return fail(FileReplacement::Status::replaceFailed, *files[i]);
        }
    }
    syncFolders(entries);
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

// Finishes or undoes one journal's set; true when it was finished.
bool recoverEntries(std::vector<Entry>& entries, std::vector<std::string>& problems) {
    bool all = true;
    for (Entry& e : entries) {
        if (e.directoryFd < 0)
            continue;
        e.renamed = holds(e.directoryFd, e.name, e.newInode);
        all = all && e.renamed;
    }
    if (all) {
        for (const Entry& e : entries)
            if (e.directoryFd >= 0 && holds(e.directoryFd, e.kept, e.oldInode))
                ::unlinkat(e.directoryFd, e.kept.c_str(), 0);
        syncFolders(entries);
        return true;
    }
    for (Entry& e : entries) {
        if (e.directoryFd < 0)
            continue;
        const bool keptThere = holds(e.directoryFd, e.kept, e.oldInode);
        if (e.renamed) {
            if (e.kept.empty()) {
                ::unlinkat(e.directoryFd, e.name.c_str(), 0);
            } else if (!keptThere ||
                       ::renameat(e.directoryFd, e.kept.c_str(), e.directoryFd, e.name.c_str()) != 0) {
                problems.push_back(pathIn(e, e.name) + (keptThere ? " (the earlier file is " + pathIn(e, e.kept) + ")"
                                                                   : " (the earlier file is gone)"));
            }
        } else if (keptThere) {
            std::uint64_t at = 0;
            if (holds(e.directoryFd, e.name, e.oldInode))
                ::unlinkat(e.directoryFd, e.kept.c_str(), 0); // a second name of the file still in place
            else if (!inodeAt(e.directoryFd, e.name, at))
                ::renameat(e.directoryFd, e.kept.c_str(), e.directoryFd, e.name.c_str());
            else
                problems.push_back(pathIn(e, e.name) + " (the earlier file is " + pathIn(e, e.kept) + ")");
        }
        if (holds(e.directoryFd, e.temporary, e.newInode))
            ::unlinkat(e.directoryFd, e.temporary.c_str(), 0);
    }
    syncFolders(entries);
    return false;
}

} // namespace

FileSetRecovery recoverFileSets(const std::string& journalFolder) {
    FileSetRecovery out;
    const int folderFd = openJournalFolder(journalFolder, false);
    if (folderFd < 0)
        return out;
    std::vector<std::string> names;
    if (const int listFd = ::dup(folderFd); listFd >= 0) {
        if (DIR* listing = ::fdopendir(listFd)) {
            while (const dirent* entry = ::readdir(listing)) {
                const std::string name = entry->d_name;
                const std::size_t n = std::char_traits<char>::length(kJournalExtension);
                if (name.size() > n && name.compare(name.size() - n, n, kJournalExtension) == 0)
                    names.push_back(name);
            }
            ::closedir(listing);
        } else {
            ::close(listFd);
        }
    }
    for (const std::string& name : names) {
        int fd = -1;
        std::string text;
        if (!takeJournal(folderFd, name, fd, text))
            continue; // its writer lives
        std::vector<Entry> entries;
        std::map<std::string, int> opened;
        // A journal cut short was being written: nothing was kept or renamed yet.
        const bool complete = parseJournal(text, entries);
        const bool reachable = !complete || openFolders(entries, opened);
        if (complete && reachable) {
            if (recoverEntries(entries, out.problems))
                ++out.finished;
            else
                ++out.undone;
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
