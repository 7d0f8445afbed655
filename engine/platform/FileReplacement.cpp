#include "engine/platform/FileReplacement.h"

#include "engine/platform/FileSetJournal.h"
#include "engine/platform/ProcessStdio.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <regex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quenlar::engine {
namespace {

namespace fs = std::filesystem;
using Status = FileReplacement::Status;

constexpr int kMaxLinkHops = 40;
constexpr int kNamingAttempts = 8;

// Follows symbolic links from path to the name they finally point at, which
// need not exist yet. False for a loop or an unreadable link.
bool followLinks(std::string path, std::string& resolved) {
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            resolved = path;
            return true;
        }
        std::error_code ec;
        const fs::path link = fs::read_symlink(path, ec);
        if (ec)
            return false;
        path = link.is_absolute() ? link.string() : (fs::path(path).parent_path() / link).string();
    }
    return false;
}

bool hasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

// Random bits under the process id, so a later writer can tell whether the
// process that made a sibling still exists.
std::int64_t siblingNumber() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    const auto pid = static_cast<std::uint64_t>(::getpid());
    return static_cast<std::int64_t>((pid << 32) | (generator() & 0xFFFFFFFFu));
}

// The longest file name a folder takes (NAME_MAX of the common file systems).
constexpr std::size_t kNameMax = 255;
// ".tmp-" and the longest decimal text of a sibling number (a sign and 19 digits).
constexpr std::size_t kSiblingTail = 5 + 20;
// The longest stem a shortened name keeps: room after it for a sibling's tail,
// two extensions of up to 8 characters and a nested writer's own tail, so every
// form parseSibling knows fits kNameMax.
constexpr std::size_t kShortStem = kNameMax - kSiblingTail - 2 * 9 - kSiblingTail;
constexpr std::size_t kHashText = 1 + 16; // "~" and 16 hex digits

std::uint64_t nameHash(const std::string& name) {
    std::uint64_t hash = 14695981039346656037ull; // FNV-1a: the same in every run
    for (const char c : name) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    return hash;
}

// A long name cut to its first bytes (whole UTF-8 characters), followed by "~"
// and a hash of the whole name, so two long names sharing a beginning keep
// stems of their own. (A name no longer than the cut keeps all its bytes.)
std::string shortenedStem(const std::string& name) {
    std::size_t cut = std::min(kShortStem - kHashText, name.size());
    while (cut > 0 && cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
        --cut;
    char hash[kHashText + 1];
    std::snprintf(hash, sizeof hash, "~%016llx", static_cast<unsigned long long>(nameHash(name)));
    return name.substr(0, cut) + hash;
}

// What the sibling names of a target begin with: its own name when a sibling
// with `suffix` (and, for a suffix, the temporary file of the writer that
// fills the sibling by name) fits the file-name limit; the shortened stem
// otherwise.
std::string siblingStem(const std::string& name, const std::string& suffix) {
    const std::size_t nested = suffix.empty() ? 0 : kSiblingTail;
    if (name.size() + kSiblingTail + suffix.size() + nested <= kNameMax)
        return name;
    return shortenedStem(name);
}

std::string siblingName(const std::string& name, const std::string& suffix) {
    return siblingStem(name, suffix) + ".tmp-" + std::to_string(siblingNumber()) + suffix;
}

// The number of "<name>.tmp-<number>[.<ext>[.<ext>]][.tmp-<number>]", the forms
// this writer and the writers of its own temporary files make; false otherwise.
bool parseSibling(const std::string& entry, const std::string& name, std::int64_t& number) {
    static const std::regex rest(R"(^(-?[0-9]{1,19})(\.[A-Za-z0-9]{1,8}){0,2}(\.tmp--?[0-9]{1,19})?$)");
    const auto startsWith = [&](const std::string& prefix) {
        return entry.size() > prefix.size() && entry.compare(0, prefix.size(), prefix) == 0;
    };
    // The name itself, or the shortened stem a long one's siblings carry (a
    // name is only ever cut when it is longer than the cut).
    std::string prefix = name + ".tmp-";
    if (!startsWith(prefix)) {
        if (name.size() <= kShortStem - kHashText)
            return false;
        prefix = shortenedStem(name) + ".tmp-";
        if (!startsWith(prefix))
            return false;
    }
    std::smatch match;
    const std::string tail = entry.substr(prefix.size());
    if (!std::regex_match(tail, match, rest))
        return false;
    try {
        number = std::stoll(match[1].str());
    } catch (const std::exception&) {
        number = 0; // out of range: no writer of ours named it
    }
    return true;
}

bool writerGone(std::int64_t number) {
    if (number <= 0)
        return false;
    const auto pid = static_cast<pid_t>(static_cast<std::uint64_t>(number) >> 32);
    return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Removes one sibling when it is this user's regular file, no live writer
// holds its lock, and the process its number names is gone. The lock is taken
// before the check, so a writer cannot take the file up in between.
void removeIfStale(int directoryFd, const std::string& entry, std::int64_t number) {
    const int fd = ::openat(directoryFd, entry.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st{};
    struct stat named{};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        writerGone(number) &&
        ::fstatat(directoryFd, entry.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_ino == st.st_ino &&
        named.st_dev == st.st_dev)
        ::unlinkat(directoryFd, entry.c_str(), 0);
    ::close(fd);
}

void removeStaleSiblings(int directoryFd, const std::string& name) {
    const int listFd = ::dup(directoryFd);
    if (listFd < 0)
        return;
    DIR* listing = ::fdopendir(listFd);
    if (listing == nullptr) {
        ::close(listFd);
        return;
    }
    ::rewinddir(listing);
    std::vector<std::pair<std::string, std::int64_t>> found;
    while (const dirent* entry = ::readdir(listing)) {
        std::int64_t number = 0;
        if (parseSibling(entry->d_name, name, number))
            found.emplace_back(entry->d_name, number);
    }
    ::closedir(listing);
    for (const auto& [entry, number] : found)
        removeIfStale(directoryFd, entry, number);
}

// Gives an unnamed file a name in the folder: through /proc, or with
// AT_EMPTY_PATH where the process may use it.
bool linkUnnamed(int fd, int directoryFd, const std::string& name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, self.c_str(), directoryFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
           ::linkat(fd, "", directoryFd, name.c_str(), AT_EMPTY_PATH) == 0;
}

// Creates a named, locked temporary file where unnamed ones are not offered.
// The name is checked after the lock: a cleaner that removed it in between
// makes this try again under another name.
int createNamed(int directoryFd, const std::string& name, const std::string& suffix, const std::string& chosen,
                unsigned mode, FileSetJournal* journal, std::string& temporary) {
    for (int attempt = 0; attempt < (chosen.empty() ? kNamingAttempts : 1); ++attempt) {
        const std::string candidate = chosen.empty() ? siblingName(name, suffix) : chosen;
        const int fd =
            ::openat(directoryFd, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return -1;
        }
        struct stat own{};
        struct stat named{};
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &own) == 0 &&
            ::fstatat(directoryFd, candidate.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && own.st_ino == named.st_ino &&
            own.st_dev == named.st_dev) {
            // Named before it could be recorded: recorded at once, or removed.
            if (journal == nullptr || journal->recordTemporary(directoryFd, name, candidate, FileIdentity::of(own))) {
                temporary = candidate;
                return fd;
            }
            ::unlinkat(directoryFd, candidate.c_str(), 0);
            ::close(fd);
            return -1;
        }
        ::close(fd);
    }
    return -1;
}

} // namespace

std::string keptSiblingName(const std::string& name) {
    return siblingStem(name, "") + ".old-" + std::to_string(siblingNumber());
}

bool isTemporarySiblingName(const std::string& entry, const std::string& name) {
    std::int64_t number = 0;
    return parseSibling(entry, name, number);
}

bool isKeptSiblingName(const std::string& entry, const std::string& name) {
    const std::string prefix = siblingStem(name, "") + ".old-";
    if (entry.size() <= prefix.size() || entry.size() > prefix.size() + 20 || entry.compare(0, prefix.size(), prefix) != 0)
        return false;
    std::size_t at = prefix.size();
    if (entry[at] == '-')
        ++at;
    return at < entry.size() &&
           std::all_of(entry.begin() + static_cast<std::ptrdiff_t>(at), entry.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string resolveWriteTarget(const std::string& path) {
    std::string target;
    if (path.empty() || hasNul(path) || !followLinks(path, target))
        return {};
    return target;
}

bool writesInto(const std::string& path, const std::string& folder) {
    const std::string target = resolveWriteTarget(path);
    if (target.empty())
        return false;
    if (target == path)
        return true; // no link: the path's own folder
    const fs::path parent = fs::path(target).has_parent_path() ? fs::path(target).parent_path() : fs::path(".");
    struct stat a{};
    struct stat b{};
    return ::stat(parent.c_str(), &a) == 0 && ::stat(folder.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

FileReplacement::~FileReplacement() { discard(); }

Status checkWriteTarget(const std::string& path) {
    std::string target;
    if (path.empty() || hasNul(path) || !followLinks(path, target))
        return Status::refused;
    struct stat st{};
    if (::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return Status::refused;
    return Status::ok;
}

Status checkOutputFolder(const std::string& folder) {
    if (folder.empty() || hasNul(folder))
        return Status::refused;
    struct stat st{};
    if (::stat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        return Status::refused;
    struct stat own{};
    if (::lstat(folder.c_str(), &own) == 0 && S_ISLNK(own.st_mode) && ::stat(folder.c_str(), &st) != 0)
        return Status::refused; // a dangling or looping link: nothing to write into
    return Status::ok;
}

Status FileReplacement::open(const std::string& path, const Options& options) {
    discard();
    std::string target;
    if (checkWriteTarget(path) != Status::ok || !followLinks(path, target))
        return Status::refused;
    const fs::path targetPath(target);
    const fs::path parent = targetPath.has_parent_path() ? targetPath.parent_path() : fs::path(".");
    const std::string name = targetPath.filename().string();
    std::error_code ignored;
    fs::create_directories(parent, ignored); // a failure shows in the open below
    const int directoryFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directoryFd < 0)
        return Status::cannotCreate;
    const Status status = openIn(directoryFd, name, options);
    ::close(directoryFd);
    target_ = target;
    folder_ = parent.string();
    return status;
}

Status FileReplacement::openIn(int directoryFd, const std::string& name, const Options& options) {
    discard();
    if (name.empty() || name == "." || name == ".." || hasNul(name) || name.find('/') != std::string::npos)
        return Status::refused;
    // Links were followed by a caller that gave a path; a name in a folder the
    // caller opened is taken as it is, so a link there is not a regular file.
    struct stat old{};
    existed_ = ::fstatat(directoryFd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (existed_ && !S_ISREG(old.st_mode))
        return Status::refused;
    oldMode_ = existed_ ? (old.st_mode & 07777) : 0;
    if (existed_ && options.refuseReadOnly &&
        ((old.st_mode & 0222) == 0 || ::faccessat(directoryFd, name.c_str(), W_OK, 0) != 0))
        return Status::refused;
    directoryFd_ = ::fcntl(directoryFd, F_DUPFD_CLOEXEC, 0);
    if (directoryFd_ < 0)
        return Status::cannotCreate;
    name_ = name;
    suffix_ = options.suffix;
    durable_ = options.durable;
    journal_ = options.journal;
    chosenName_ = options.temporaryName;
    target_ = name;
    folder_.clear();
    if (journal_ == nullptr)
        removeStaleSiblings(directoryFd_, name_); // a journal's repair removes its writers' own

    fd_ = ::openat(directoryFd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, options.createMode);
    if (fd_ >= 0)
        ::flock(fd_, LOCK_EX | LOCK_NB); // carried over to the name it may get later
    else
        fd_ = createNamed(directoryFd_, name_, suffix_, chosenName_, options.createMode, journal_, temporary_);
    if (fd_ < 0) {
        discard();
        return Status::cannotCreate;
    }
    return Status::ok;
}

int FileReplacement::duplicateFd() const { return fd_ < 0 ? -1 : ::fcntl(fd_, F_DUPFD_CLOEXEC, 0); }

bool FileReplacement::nameTemporary() {
    if (!temporary_.empty())
        return true;
    if (fd_ < 0)
        return false;
    for (int attempt = 0; attempt < (chosenName_.empty() ? kNamingAttempts : 1); ++attempt) {
        const std::string candidate = chosenName_.empty() ? siblingName(name_, suffix_) : chosenName_;
        if (journal_ != nullptr) {
            const std::optional<FileIdentity> unnamed = FileIdentity::ofDescriptor(fd_);
            if (!unnamed || !journal_->recordTemporary(directoryFd_, name_, candidate, *unnamed))
                return false;
        }
        if (linkUnnamed(fd_, directoryFd_, candidate)) {
            temporary_ = candidate;
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

std::string FileReplacement::temporaryPath() {
    if (folder_.empty() || !nameTemporary())
        return {};
    return (fs::path(folder_) / temporary_).string();
}

bool FileReplacement::write(const void* data, std::size_t size) {
    return fd_ >= 0 && writeAll(fd_, static_cast<const char*>(data), size);
}

void FileReplacement::startWriteback() {
    if (fd_ >= 0)
        ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE); // offset 0, length 0: the whole file
}

Status FileReplacement::prepare() {
    if (prepared_)
        return Status::ok;
    if (fd_ < 0)
        return Status::writeFailed;
    const bool written =
        (!existed_ || ::fchmod(fd_, oldMode_) == 0) && (!durable_ || ::fsync(fd_) == 0) && nameTemporary();
    if (!written) {
        discard();
        return Status::writeFailed;
    }
    prepared_ = true;
    return Status::ok;
}

Status FileReplacement::commit() {
    const Status prepared = prepare();
    if (prepared != Status::ok)
        return prepared;
    if (::renameat(directoryFd_, temporary_.c_str(), directoryFd_, name_.c_str()) != 0) {
        discard();
        return Status::replaceFailed;
    }
    temporary_.clear();
    // The rename is only durable once the folder is; some file systems refuse
    // fsync on a folder, which changes nothing about the result.
    if (durable_)
        ::fsync(directoryFd_);
    discard();
    return Status::ok;
}

void FileReplacement::discard() {
    if (directoryFd_ >= 0 && !temporary_.empty())
        ::unlinkat(directoryFd_, temporary_.c_str(), 0);
    temporary_.clear();
    prepared_ = false;
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    if (directoryFd_ >= 0)
        ::close(directoryFd_);
    directoryFd_ = -1;
}

Status writeFileAtomically(const std::string& path, const void* data, std::size_t size,
                           const FileReplacement::Options& options) {
    FileReplacement file;
    const Status opened = file.open(path, options);
    if (opened != Status::ok)
        return opened;
    if (!file.write(data, size)) {
        file.discard();
        return Status::writeFailed;
    }
    return file.commit();
}

} // namespace quenlar::engine
