#include "engine/plugin_host/ScanJournal.h"

#include "bridge/JsonText.h"
#include "bridge/Log.h"
#include "engine/platform/FileReplacement.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quenlar::engine {
namespace {

constexpr const char* kJournalSuffix = ".scan-journal";
// The most digits of a process id in a journal's name.
constexpr std::size_t kMaxPidDigits = 19;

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

// The names in the folder open at dir that isJournalName takes, sorted, at most `limit` of them.
std::vector<std::string> journalNames(DIR* listing, const std::string& dbName, std::size_t limit) {
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (ScanJournal::isJournalName(name, dbName))
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    if (names.size() > limit) {
        bridge::writeLogLine("engine.plugins", "warn",
                             "More than " + std::to_string(limit) + " scan journals beside the plugin database " +
                                 bridge::sanitizeUtf8(dbName) + "; the others wait for a later scan");
        names.resize(limit);
    }
    return names;
}

// Opens the journal `name` in the folder open at dir when its writer is gone:
// a regular file whose lock this process gets, still under that name. -1 otherwise.
int openAbandoned(int dir, const std::string& name) {
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
        ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != opened.st_dev ||
        named.st_ino != opened.st_ino) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

ScanJournal::ScanJournal(std::string dbPath) {
    if (dbPath.empty())
        return;
    const juce::File db(juce::String::fromUTF8(bridge::sanitizeUtf8(dbPath).c_str()));
    folder_ = db.getParentDirectory().getFullPathName().toStdString();
    dbName_ = db.getFileName().toStdString();
    name_ = juce::File(pathFor(dbPath, static_cast<long>(::getpid()))).getFileName().toStdString();
}

ScanJournal::~ScanJournal() {
    if (lockFd_ >= 0)
        ::close(lockFd_);
}

std::string ScanJournal::pathFor(const std::string& dbPath, long pid) {
    if (dbPath.empty())
        return {};
    const juce::File db(juce::String::fromUTF8(bridge::sanitizeUtf8(dbPath).c_str()));
    return db.getSiblingFile(db.getFileName() + "." + juce::String(pid) + kJournalSuffix).getFullPathName().toStdString();
}

bool ScanJournal::isJournalName(const std::string& name, const std::string& dbName) {
    const std::string suffix = kJournalSuffix;
    if (dbName.empty() || name.size() <= dbName.size() + 1 + suffix.size() || name.compare(0, dbName.size(), dbName) != 0 ||
        name[dbName.size()] != '.' || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::size_t digitsBegin = dbName.size() + 1;
    const std::size_t digits = name.size() - suffix.size() - digitsBegin;
    return digits <= kMaxPidDigits &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(digitsBegin),
                       name.begin() + static_cast<std::ptrdiff_t>(digitsBegin + digits),
                       [](char c) { return c >= '0' && c <= '9'; });
}

void ScanJournal::adopt(std::vector<BlockedPlugin>& blocked, const std::set<std::string>& found) {
    if (name_.empty())
        return;
    DIR* listing = ::opendir(folder_.c_str());
    if (listing == nullptr)
        return;
    const int dir = ::dirfd(listing);
    std::vector<std::pair<std::string, int>> taken;
    for (const std::string& name : journalNames(listing, dbName_, kMaxJournals)) {
        // Once this journal is full, the others wait for a later scan.
        if (kept_.size() >= kMaxLines)
            break;
        const int fd = openAbandoned(dir, name);
        if (fd < 0)
            continue;
        takeLines(fd, blocked, found);
        taken.emplace_back(name, fd);
    }
    // The files taken are in this engine's journal before the others go; a
    // journal left under this engine's name was replaced by that write.
    const bool wrote = !kept_.empty() && write({});
    for (const auto& [name, fd] : taken) {
        if (kept_.empty() || (wrote && name != name_))
            ::unlinkat(dir, name.c_str(), 0);
        ::close(fd);
    }
    ::closedir(listing);
}

void ScanJournal::takeLines(int fd, std::vector<BlockedPlugin>& blocked, const std::set<std::string>& found) {
    const std::string text = readAtMost(fd, static_cast<std::size_t>(kMaxBytes));
    std::size_t begin = 0;
    while (begin < text.size() && kept_.size() < kMaxLines) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        const std::size_t length = end - begin;
        const std::string named = length <= kMaxLineBytes ? trimmed(text.substr(begin, length)) : std::string();
        begin = end + 1;
        if (named.empty() || found.count(named) == 0 ||
            std::find(kept_.begin(), kept_.end(), named) != kept_.end())
            continue;
        kept_.push_back(named);
        const bool known = std::any_of(blocked.begin(), blocked.end(),
                                       [&](const BlockedPlugin& b) { return b.path == named; });
        if (!known)
            blocked.push_back(BlockedPlugin{named, "", "", "crash", 1});
    }
}

void ScanJournal::probing(const std::string& fileOrIdentifier) { (void)write(fileOrIdentifier); }

void ScanJournal::probed(const std::string& fileOrIdentifier) {
    kept_.erase(std::remove(kept_.begin(), kept_.end(), fileOrIdentifier), kept_.end());
    (void)write({});
}

void ScanJournal::settled() {
    kept_.clear();
    removeOwn();
}

void ScanJournal::removeOwn() {
    if (lockFd_ < 0)
        return;
    struct stat st {};
    const std::string path = folder_ + "/" + name_;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        ::unlink(path.c_str());
    ::close(lockFd_);
    lockFd_ = -1;
}

bool ScanJournal::write(const std::string& probing) {
    if (name_.empty())
        return false;
    std::string text;
    for (const std::string& named : kept_)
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
    // The new file is locked before it takes the name, so the name always
    // belongs to a locked file while this engine lives.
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
    if (lockFd_ >= 0)
        ::close(lockFd_);
    lockFd_ = lock;
    return true;
}

} // namespace quenlar::engine
