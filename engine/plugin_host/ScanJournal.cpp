#include "engine/plugin_host/ScanJournal.h"

#include "bridge/JsonText.h"
#include "bridge/Log.h"
#include "engine/platform/FileReplacement.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quenlar::engine {
namespace {

constexpr const char* kJournalSuffix = ".scan-journal";
// The most digits of a process id, and of the random part, in a journal's name.
constexpr std::size_t kMaxPidDigits = 19;
constexpr std::size_t kMaxRandomDigits = 32;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string trimmed(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isSpace(text[begin]))
        ++begin;
    while (end > begin && isSpace(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

// Reads at most `limit` bytes of the file open at fd from its start.
std::string readAtMost(int fd, std::size_t limit) {
    std::string text(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
        const ssize_t n = ::pread(fd, text.data() + got, limit - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    return text;
}

// The names in the folder open at dir that isJournalName takes and that may
// be regular files, sorted. At most kMaxNames names taken are looked at; other
// entries (folders, FIFOs) are passed over without counting toward what a scan reads.
std::vector<std::string> journalNames(DIR* listing, const std::string& dbName) {
    std::vector<std::string> names;
    std::size_t looked = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (!ScanJournal::isJournalName(name, dbName))
            continue;
        if (++looked > ScanJournal::kMaxNames) {
            bridge::writeLogLine("engine.plugins", "warn",
                                 "More than " + std::to_string(ScanJournal::kMaxNames) +
                                     " names of scan journals beside the plugin database " +
                                     bridge::sanitizeUtf8(dbName) + "; the others wait for a later scan");
            break;
        }
        if (entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN)
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A journal open for reading: taken when its writer is gone (this process
// holds its lock, and the name still leads to it), else a live engine's.
struct OpenJournal {
    int fd = -1;
    bool taken = false;
};

// Opens the regular file `name` in the folder open at dir; fd -1 when it is
// none, or when it went or was replaced while being opened.
OpenJournal openJournal(int dir, const std::string& name) {
    // A live engine replaces its journal by a rename: the file opened may have just lost the name.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            return {};
        struct stat opened {};
        if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            ::close(fd);
            return {};
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
            return {fd, false};
        struct stat named {};
        if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == opened.st_dev &&
            named.st_ino == opened.st_ino)
            return {fd, true};
        ::close(fd);
    }
    return {};
}

// Whether `line` may name a plugin file in folders another engine looks in:
// an absolute path of text, without empty, "." or ".." parts.
bool mayNameAFile(const std::string& line) {
    if (line.size() < 2 || line.front() != '/' || line.back() == '/' || bridge::sanitizeUtf8(line) != line)
        return false;
    if (std::any_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        return false;
    const std::string padded = line + "/";
    return padded.find("//") == std::string::npos && padded.find("/./") == std::string::npos &&
           padded.find("/../") == std::string::npos;
}

// Whether `path` is a file gone from a folder that is there.
bool provenGone(const std::string& path) {
    if (path.empty() || path.front() != '/')
        return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT)
        return false;
    const std::size_t slash = path.find_last_of('/');
    const std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
    return ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A random part for a journal's name, 16 hex digits.
std::string randomPart() {
    std::random_device device;
    const std::uint64_t value = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

} // namespace

ScanJournal::ScanJournal(std::string dbPath) {
    if (dbPath.empty())
        return;
    const juce::File db(juce::String::fromUTF8(bridge::sanitizeUtf8(dbPath).c_str()));
    folder_ = db.getParentDirectory().getFullPathName().toStdString();
    dbName_ = db.getFileName().toStdString();
    pid_ = std::to_string(static_cast<long>(::getpid()));
}

ScanJournal::~ScanJournal() {
    if (lockFd_ >= 0)
        ::close(lockFd_);
}

std::string ScanJournal::pathFor(const std::string& dbPath, const std::string& id) {
    if (dbPath.empty())
        return {};
    const juce::File db(juce::String::fromUTF8(bridge::sanitizeUtf8(dbPath).c_str()));
    return db.getSiblingFile(db.getFileName() + "." + juce::String::fromUTF8(id.c_str()) + kJournalSuffix)
        .getFullPathName()
        .toStdString();
}

std::string ScanJournal::path() const { return lockFd_ >= 0 ? folder_ + "/" + name_ : std::string(); }

bool ScanJournal::isJournalName(const std::string& name, const std::string& dbName) {
    const std::string suffix = kJournalSuffix;
    if (dbName.empty() || name.size() <= dbName.size() + 1 + suffix.size() || name.compare(0, dbName.size(), dbName) != 0 ||
        name[dbName.size()] != '.' || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    // "<process id>" or "<process id>-<random part>".
    const std::string id = name.substr(dbName.size() + 1, name.size() - suffix.size() - dbName.size() - 1);
    const std::size_t dash = id.find('-');
    const std::string pid = id.substr(0, dash);
    const std::string random = dash == std::string::npos ? std::string("0") : id.substr(dash + 1);
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    const auto isHex = [&](char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); };
    return !pid.empty() && pid.size() <= kMaxPidDigits && std::all_of(pid.begin(), pid.end(), isDigit) &&
           !random.empty() && random.size() <= kMaxRandomDigits && std::all_of(random.begin(), random.end(), isHex);
}

void ScanJournal::adopt(std::vector<BlockedPlugin>& blocked, const std::set<std::string>& found) {
    if (folder_.empty())
        return;
    DIR* listing = ::opendir(folder_.c_str());
    if (listing == nullptr)
        return;
    const int dir = ::dirfd(listing);
    std::vector<std::pair<std::string, int>> taken;
    std::size_t read = 0;
    for (const std::string& name : journalNames(listing, dbName_)) {
        if (read >= kMaxJournals) {
            bridge::writeLogLine("engine.plugins", "warn",
                                 "More than " + std::to_string(kMaxJournals) + " scan journals beside the plugin database " +
                                     bridge::sanitizeUtf8(dbName_) + "; the others wait for a later scan");
            break;
        }
        OpenJournal journal = openJournal(dir, name);
        if (journal.fd < 0)
            continue;
        ++read;
        // Once this journal is full, the others are only read, and wait for a later scan to take them.
        // A taken journal goes only when this one holds all it named.
        const bool take = journal.taken && !full() && takeLines(journal.fd, true, true, blocked, found);
        if (!take)
            (void)takeLines(journal.fd, journal.taken, false, blocked, found);
        if (take)
            taken.emplace_back(name, journal.fd);
        else
            ::close(journal.fd);
    }
    // The files taken are in this engine's journal before the others go.
    const bool wrote = (kept_.empty() && carried_.empty()) || write({});
    for (const auto& [name, fd] : taken) {
        if (wrote)
            ::unlinkat(dir, name.c_str(), 0);
        ::close(fd);
    }
    ::closedir(listing);
}

bool ScanJournal::takeLines(int fd, bool ended, bool take, std::vector<BlockedPlugin>& blocked,
                            const std::set<std::string>& found) {
    bool all = true;
    const std::string text = readAtMost(fd, static_cast<std::size_t>(kMaxBytes));
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        // A live engine's last line without an end is the probe it is making now.
        if (end == std::string::npos && !ended)
            break;
        if (end == std::string::npos)
            end = text.size();
        const std::size_t length = end - begin;
        const std::string named = length <= kMaxLineBytes ? trimmed(text.substr(begin, length)) : std::string();
        begin = end + 1;
        if (named.empty())
            continue;
        const auto has = [&](const std::vector<std::string>& list) {
            return std::find(list.begin(), list.end(), named) != list.end();
        };
        if (found.count(named) == 0) {
            if (take && mayNameAFile(named) && !has(carried_) && !provenGone(named)) {
                if (carried_.size() < kMaxCarried)
                    carried_.push_back(named);
                else
                    all = false;
            }
            continue;
        }
        if (!has(kept_)) {
            if (kept_.size() < kMaxLines)
                kept_.push_back(named);
            else
                all = false;
        }
        const bool known = std::any_of(blocked.begin(), blocked.end(),
                                       [&](const BlockedPlugin& b) { return b.path == named; });
        if (!known)
            blocked.push_back(BlockedPlugin{named, "", "", "crash", 1});
    }
    return all;
}

void ScanJournal::probing(const std::string& fileOrIdentifier) { (void)write(fileOrIdentifier); }

void ScanJournal::probed(const std::string& fileOrIdentifier) {
    kept_.erase(std::remove(kept_.begin(), kept_.end(), fileOrIdentifier), kept_.end());
    (void)write({});
}

void ScanJournal::settled(const std::vector<BlockedPlugin>& blocked) {
    kept_.clear();
    const auto held = [&](const std::string& named) {
        return provenGone(named) || std::any_of(blocked.begin(), blocked.end(),
                                                [&](const BlockedPlugin& b) { return b.path == named; });
    };
    carried_.erase(std::remove_if(carried_.begin(), carried_.end(), held), carried_.end());
    (void)write({});
}

void ScanJournal::removeOwn() {
    if (lockFd_ < 0)
        return;
    // The name is this engine's while it holds the lock: no other engine makes or replaces it.
    ::unlink((folder_ + "/" + name_).c_str());
    ::close(lockFd_);
    lockFd_ = -1;
    name_.clear();
}

bool ScanJournal::create(int dir) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string name = dbName_ + "." + pid_ + "-" + randomPart() + kJournalSuffix;
        const int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0)
            return false;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::unlinkat(dir, name.c_str(), 0);
            ::close(fd);
            return false;
        }
        name_ = name;
        lockFd_ = fd;
        return true;
    }
    return false;
}

bool ScanJournal::write(const std::string& probing) {
    if (folder_.empty())
        return false;
    std::string text;
    for (const std::string& named : kept_)
        text += named + "\n";
    for (const std::string& named : carried_)
        text += named + "\n";
    text += bridge::sanitizeUtf8(probing);
    if (text.empty()) {
        removeOwn();
        return true;
    }
    // The database's folder may not exist before the first scan writes it.
    const juce::File folder(juce::String::fromUTF8(folder_.c_str()));
    if (!folder.isDirectory() && !folder.createDirectory())
        return false;
    const int dir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return false;
    if (lockFd_ < 0 && !create(dir)) {
        ::close(dir);
        return false;
    }
    // The new file is locked before it takes the name, so the name always
    // belongs to a locked file while this engine scans.
    FileReplacement file;
    int lock = -1;
    const bool written = file.openIn(dir, name_, FileReplacement::Options{}) == FileReplacement::Status::ok &&
                         (lock = file.duplicateFd()) >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) == 0 &&
                         file.write(text.data(), text.size()) && file.commit() == FileReplacement::Status::ok;
    ::close(dir);
    if (!written) {
        if (lock >= 0)
            ::close(lock);
        return false;
    }
    ::close(lockFd_);
    lockFd_ = lock;
    return true;
}

} // namespace quenlar::engine
