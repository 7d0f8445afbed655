/*
 * Creates and maintains one writer's journal file. open() resolves the target folder to its kernel
 * path, device and inode, and builds the header, folder and target lines in memory. It then opens
 * a private journal folder and writes that text into a file that is locked before it gets a name.
 * Later lines go through append(), which a mutex serialises, which counts them against kMaxBytes
 * and which refuses everything after a write that failed part way. remove() unlinks, syncs and
 * closes the file, and open() calls it first, so an object that is opened again drops its previous
 * journal.
 */
#include "engine/platform/FileSetJournal.h"

#include "engine/platform/ProcessStdio.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <random>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quenlar::engine {
namespace {

namespace fs = std::filesystem;

// Random names tried before open gives up; only EEXIST leads to another try.
constexpr int kJournalNamingAttempts = 8;

std::string journalName() {
    // Seeded once per thread, so threads naming journals at once share no generator state. A name
    // looks like "4242-000000000000001f.journal" for pid 4242 and draw 0x1f.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    char name[64];
    std::snprintf(name, sizeof name, "%d-%016llx%s", static_cast<int>(::getpid()),
                  static_cast<unsigned long long>(generator()), FileSetJournal::kExtension);
    return name;
}

} // namespace

int openFileSetJournalFolder(const std::string& folder, bool create) {
    if (folder.empty())
        return -1;
    if (create) {
        std::error_code ignored;
        // Parents are made first so that mkdir can create the last folder with mode 0700; errors
        // are ignored here because the ownership and mode checks after open decide.
        fs::create_directories(fs::path(folder).parent_path(), ignored);
        ::mkdir(folder.c_str(), 0700);
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st{};
    // The caller owns the returned fd. The folder must belong to the effective user and be
    // writable by no group or other.
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string fileSetJournalFolder() {
    const char* state = std::getenv("XDG_STATE_HOME");
    // Relative values of the variables are skipped, not resolved.
    if (state != nullptr && state[0] == '/')
        return (fs::path(state) / "quenlar" / "commits").string();
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return (fs::path(home) / ".local" / "state" / "quenlar" / "commits").string();
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    // The uid in the name keeps users from sharing one temporary folder.
    return ((ec ? fs::path("/tmp") : temp) / ("quenlar-commits-" + std::to_string(::geteuid()))).string();
}

std::string openFolderPath(int directoryFd) {
    char path[4096];
    const std::string self = "/proc/self/fd/" + std::to_string(directoryFd);
    // readlink does not add a NUL, so the string is built from its length n.
    const ssize_t n = ::readlink(self.c_str(), path, sizeof path - 1);
    if (n > 0 && path[0] == '/')
        return std::string(path, static_cast<std::size_t>(n));
    return {};
}

bool FileSetJournal::plainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool FileSetJournal::open(const std::string& journalFolder, const std::string& folder,
                          const std::vector<std::string>& names) {
    // Any journal this object held before is unlinked before the new one is begun.
    remove();
    journalFolder_ = journalFolder;
    const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st{};
    const bool folderOpen = folderFd >= 0 && ::fstat(folderFd, &st) == 0;
    const std::string folderPath = folderOpen ? openFolderPath(folderFd) : std::string();
    // The folder is opened only to learn its path and identity; namesFolder later compares against
    // device_ and inode_.
    if (folderFd >= 0)
        ::close(folderFd);
    if (folderPath.empty())
        return false;
    device_ = st.st_dev;
    inode_ = st.st_ino;
    // The folder's parent too: a start drops the journal only when that very
    // parent no longer has the folder, not when it finds an empty mount point.
    std::string text = std::string(kHeader) + "\n" + "folder " + bytesField(folderPath) + ' ' +
                       std::to_string(device_) + ' ' + std::to_string(inode_);
    const std::size_t slash = folderPath.find_last_of('/');
    struct stat parent{};
    // "/home/u/out" gives the parent "/home/u" and "/x" gives "/". The folder "/" itself records
    // no parent.
    if (slash != std::string::npos && folderPath != "/" &&
        ::lstat(slash == 0 ? "/" : folderPath.substr(0, slash).c_str(), &parent) == 0 && S_ISDIR(parent.st_mode))
        text += ' ' + std::to_string(parent.st_dev) + ' ' + std::to_string(parent.st_ino);
    text += "\n";
    for (const std::string& name : names) {
        // A bad name fails before the journal folder is touched, so nothing is left behind.
        if (!plainName(name))
            return false;
        text += "target " + bytesField(name) + "\n";
    }
    // The whole first text must fit, since bytes_ starts at its size and appends share the same
    // bound.
    if (text.size() > kMaxBytes)
        return false;
    journalFolderFd_ = openFileSetJournalFolder(journalFolder, true);
    if (journalFolderFd_ < 0)
        return false;
    // Written and locked unnamed, then named: a start that looks at the
    // folder meanwhile finds the journal whole and locked, or not at all.
    const int unnamed = ::openat(journalFolderFd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (unnamed >= 0) {
        // The lock is taken before the file has a name, so no start can lock it first.
        if (::flock(unnamed, LOCK_EX | LOCK_NB) != 0 || !writeAll(unnamed, text.data(), text.size()) ||
            ::fsync(unnamed) != 0) {
            ::close(unnamed);
            remove();
            return false;
        }
        const std::string self = "/proc/self/fd/" + std::to_string(unnamed);
        for (int attempt = 0; attempt < kJournalNamingAttempts && fd_ < 0; ++attempt) {
            const std::string name = journalName();
            // Linking through /proc/self/fd comes first; AT_EMPTY_PATH is the second way. EEXIST
            // means the random name is taken, and any other error stops the loop.
            if (::linkat(AT_FDCWD, self.c_str(), journalFolderFd_, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
                ::linkat(unnamed, "", journalFolderFd_, name.c_str(), AT_EMPTY_PATH) == 0) {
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
        for (int attempt = 0; attempt < kJournalNamingAttempts && fd_ < 0; ++attempt) {
            const std::string name = journalName();
            // O_EXCL never reuses an existing name, and O_NOFOLLOW refuses a link planted under
            // it.
            fd_ = ::openat(journalFolderFd_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd_ >= 0)
                name_ = name;
            else if (errno != EEXIST)
                break;
        }
        if (fd_ >= 0 && (::flock(fd_, LOCK_EX | LOCK_NB) != 0 || !writeAll(fd_, text.data(), text.size()) ||
                         ::fsync(fd_) != 0)) {
            // fd_ and name_ are already set here, so remove() unlinks the half-written file.
            remove();
            return false;
        }
    }
    // Syncing the journal folder makes the new name itself durable.
    if (fd_ < 0 || ::fsync(journalFolderFd_) != 0) {
        remove();
        return false;
    }
    bytes_ = text.size();
    return true;
}

bool FileSetJournal::namesFolder(int directoryFd) const {
    struct stat st{};
    // Identity is compared, not path, so the same folder reached by another path still matches.
    // This is false once the journal is closed.
    return fd_ >= 0 && ::fstat(directoryFd, &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
}

bool FileSetJournal::recordTemporary(int directoryFd, const std::string& target, const std::string& name,
                                     const FileIdentity& identity) {
    // Both names and the folder are checked before anything is written. The line is written
    // without fsync.
    return plainName(target) && plainName(name) && namesFolder(directoryFd) &&
           append("temporary " + bytesField(target) + ' ' + bytesField(name) + ' ' + identityField(identity) + "\n",
                  false);
}

bool FileSetJournal::append(const std::string& lines, bool sync) {
    const std::lock_guard<std::mutex> lock(appending_);
    if (fd_ < 0 || bytes_ + lines.size() > kMaxBytes)
        return false;
    // Once broken_ is set, every later append fails, even one that would fit.
    if (broken_ || !writeAll(fd_, lines.data(), lines.size())) {
        broken_ = true; // a line cut short would run into the next one
        return false;
    }
    bytes_ += lines.size();
    // When the fsync fails, the line still counts in bytes_, and false is returned.
    return !sync || ::fsync(fd_) == 0;
}

void FileSetJournal::remove() {
    // Holding the mutex keeps an append from writing between the unlink and the close. The lock on
    // the file lasts until its name is gone and synced.
    const std::lock_guard<std::mutex> lock(appending_);
    if (fd_ >= 0) {
        ::unlinkat(journalFolderFd_, name_.c_str(), 0);
        ::fsync(journalFolderFd_);
        ::close(fd_);
    }
    if (journalFolderFd_ >= 0)
        ::close(journalFolderFd_);
    // Calling this again does nothing more; journalFolder_ is kept for folder().
    fd_ = journalFolderFd_ = -1;
    name_.clear();
    bytes_ = 0;
    broken_ = false;
}

std::string FileSetJournal::bytesField(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2 + 1);
    for (const char c : bytes) {
        out += digits[static_cast<unsigned char>(c) >> 4];
        out += digits[static_cast<unsigned char>(c) & 15];
    }
    // "ab" becomes "6162" and an empty string becomes "-". The output never holds spaces or
    // newlines, so a line splits into its fields by whitespace.
    return out.empty() ? "-" : out;
}

bool FileSetJournal::readBytesField(const std::string& field, std::string& bytes) {
    bytes.clear();
    if (field == "-")
        return true;
    // Upper-case digits and odd lengths are rejected, so only bytesField's own output reads back.
    if (field.size() % 2 != 0)
        return false;
    const auto value = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    for (std::size_t i = 0; i < field.size(); i += 2) {
        const int high = value(field[i]);
        const int low = value(field[i + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes += static_cast<char>(high * 16 + low);
    }
    return true;
}

std::string FileSetJournal::identityField(const std::optional<FileIdentity>& identity) {
    if (!identity)
        return "-";
    const FileIdentity& f = *identity;
    // Device 2049, inode 12, size 5, mtime 100 and ctime 200 give "2049:12:5:100:200".
    return std::to_string(f.device) + ":" + std::to_string(f.inode) + ":" + std::to_string(f.size) + ":" +
           std::to_string(f.modifiedNanos) + ":" + std::to_string(f.changedNanos);
}

bool FileSetJournal::readIdentityField(const std::string& field, std::optional<FileIdentity>& identity) {
    identity.reset();
    if (field == "-")
        return true;
    std::istringstream in(field);
    FileIdentity f;
    char c1 = 0, c2 = 0, c3 = 0, c4 = 0;
    // The peek for end of input rejects anything after the fifth number, such as "1:2:3:4:5x".
    if (!(in >> f.device >> c1 >> f.inode >> c2 >> f.size >> c3 >> f.modifiedNanos >> c4 >> f.changedNanos) ||
        c1 != ':' || c2 != ':' || c3 != ':' || c4 != ':' || in.peek() != std::char_traits<char>::eof())
        return false;
    identity = f;
    return true;
}

} // namespace quenlar::engine
