#include "engine/operations/ProjectFile.h"

#include "bridge/ErrorCodes.h"
#include "engine/platform/ProcessStdio.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace quenlar::engine::ProjectFile {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxLinkHops = 40;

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

// True for "<name>.tmp-<decimal, possibly negative>".
bool isTemporarySibling(const std::string& entry, const std::string& name) {
    const std::string prefix = name + ".tmp-";
    if (entry.size() <= prefix.size() || entry.compare(0, prefix.size(), prefix) != 0)
        return false;
    std::size_t i = prefix.size();
    if (entry[i] == '-')
        ++i;
    if (i == entry.size())
        return false;
    for (; i < entry.size(); ++i)
        if (entry[i] < '0' || entry[i] > '9')
            return false;
    return true;
}

// Removes the regular temporary siblings of name that this user owns and that
// nobody has touched for kStaleSiblingSeconds: what a killed writer left.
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
    const std::time_t now = std::time(nullptr);
    while (const dirent* entry = ::readdir(listing)) {
        const std::string entryName = entry->d_name;
        if (!isTemporarySibling(entryName, name))
            continue;
        struct stat st{};
        if (::fstatat(directoryFd, entryName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == ::geteuid() && now - st.st_mtime >= kStaleSiblingSeconds)
            ::unlinkat(directoryFd, entryName.c_str(), 0);
    }
    ::closedir(listing);
}

// Gives an unnamed file a name in the directory: through /proc, or with
// AT_EMPTY_PATH where the process may use it.
bool linkUnnamed(int fd, int directoryFd, const std::string& name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, self.c_str(), directoryFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
           ::linkat(fd, "", directoryFd, name.c_str(), AT_EMPTY_PATH) == 0;
}

} // namespace

std::string toText(const nlohmann::json& document) {
    const std::string lf = document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string text;
    text.reserve(lf.size() + lf.size() / 16 + 2);
    for (const char c : lf) {
        if (c == '\n')
            text += '\r';
        text += c;
    }
    text += "\r\n";
    return text;
}

bool writeAtomically(const std::string& path, const std::string& text, std::string& code, std::string& message) {
    auto fail = [&](const char* prefix) {
        code = errors::kWriteFailed;
        message = prefix + path;
        return false;
    };
    std::string target;
    if (path.empty() || path.find('\0') != std::string::npos || !followLinks(path, target))
        return fail(errors::msg::kCannotWriteProjectPrefix);

    // Only a regular file the user may write is ever replaced: never a device,
    // a FIFO or a directory, and never a file marked read-only (root included).
    struct stat old{};
    const bool exists = ::stat(target.c_str(), &old) == 0;
    if (exists && (!S_ISREG(old.st_mode) || (old.st_mode & 0222) == 0 || ::access(target.c_str(), W_OK) != 0))
        return fail(errors::msg::kCannotWriteProjectPrefix);

    const fs::path targetPath(target);
    const std::string name = targetPath.filename().string();
    const fs::path parent = targetPath.has_parent_path() ? targetPath.parent_path() : fs::path(".");
    if (name.empty() || name == "." || name == "..")
        return fail(errors::msg::kCannotWriteProjectPrefix);
    std::error_code ignored;
    fs::create_directories(parent, ignored); // a failure shows in the open below
    const int directoryFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directoryFd < 0)
        return fail(errors::msg::kCannotWriteProjectPrefix);

    const std::string temporary = name + ".tmp-" + std::to_string(juce::Random::getSystemRandom().nextInt64());
    // An unnamed file vanishes with a killed writer; the named fallback is
    // created with O_EXCL so a planted name or link is never written through.
    int fd = ::openat(directoryFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    const bool unnamed = fd >= 0;
    if (!unnamed)
        fd = ::openat(directoryFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        ::close(directoryFd);
        return fail(errors::msg::kCannotWriteProjectPrefix);
    }
    bool written = writeAll(fd, text.data(), text.size()) && (!exists || ::fchmod(fd, old.st_mode & 07777) == 0) &&
                   ::fsync(fd) == 0;
    if (written && unnamed)
        written = linkUnnamed(fd, directoryFd, temporary);
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        ::unlinkat(directoryFd, temporary.c_str(), 0); // an unlinked unnamed file has no name to remove: harmless
        ::close(directoryFd);
        return fail(errors::msg::kCannotWriteProjectPrefix);
    }
    if (::renameat(directoryFd, temporary.c_str(), directoryFd, name.c_str()) != 0) {
        ::unlinkat(directoryFd, temporary.c_str(), 0);
        ::close(directoryFd);
        return fail(errors::msg::kAtomicReplaceFailedPrefix);
    }
    // The rename is only durable once the directory is; some file systems
    // refuse fsync on a directory, which changes nothing about the result.
    ::fsync(directoryFd);
    removeStaleSiblings(directoryFd, name);
    ::close(directoryFd);
    return true;
}

ReadStatus read(const std::string& path, std::string& text) {
    text.clear();
    struct stat st{};
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return ReadStatus::NotAFile;
    if (st.st_size > kMaxBytes)
        return ReadStatus::TooLarge;
    // O_NONBLOCK: a FIFO swapped in after the stat cannot stall the engine.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return ReadStatus::Unreadable;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return ReadStatus::NotAFile;
    }
    if (st.st_size > kMaxBytes) {
        ::close(fd);
        return ReadStatus::TooLarge;
    }
    text.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t filled = 0;
    for (;;) {
        if (filled == text.size()) {
            if (text.size() > static_cast<std::size_t>(kMaxBytes))
                break;
            text.resize(std::min<std::size_t>(text.size() * 2 + 4096, kMaxBytes + 1));
        }
        const ssize_t n = ::read(fd, text.data() + filled, text.size() - filled);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            text.clear();
            return ReadStatus::Unreadable;
        }
        if (n == 0)
            break;
        filled += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (filled > static_cast<std::size_t>(kMaxBytes)) {
        text.clear();
        return ReadStatus::TooLarge;
    }
    text.resize(filled);
    return ReadStatus::Read;
}

} // namespace quenlar::engine::ProjectFile
