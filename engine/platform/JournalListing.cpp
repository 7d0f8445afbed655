/*
 * Picks the bounded set of journal names one start examines and returns them smallest first. The
 * folder is read once, and journal names are split into writer-form names and other names, each
 * sorted so the saved position can be found by binary search. takeRound draws writer names first
 * and other names only when every writer name fitted. The last name taken is saved to the position
 * file, and that file is removed once a round takes everything.
 */
#include "engine/platform/JournalListing.h"

#include "engine/platform/FileSetJournal.h"

#include <algorithm>
#include <cctype>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace quenlar::engine {
namespace {

constexpr std::size_t kHexDigits = 16;

// Requires at least one character before the suffix, so a name that is only the extension does not
// count.
bool endsWith(const std::string& name, const char* end) {
    const std::size_t n = std::char_traits<char>::length(end);
    return name.size() > n && name.compare(name.size() - n, n, end) == 0;
}

// Whether a name has the form a writer gives its journal.
bool writerForm(const std::string& name) {
    const std::size_t n = std::char_traits<char>::length(FileSetJournal::kExtension);
    const std::size_t dash = name.find('-');
    // The length test allows exactly 16 characters between the dash and the extension, and at
    // least one digit must come before the dash.
    if (dash == 0 || dash == std::string::npos || name.size() != dash + 1 + kHexDigits + n)
        return false;
    for (std::size_t i = 0; i < dash; ++i)
        if (!std::isdigit(static_cast<unsigned char>(name[i])))
            return false;
    for (std::size_t i = dash + 1; i < dash + 1 + kHexDigits; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(name[i])) || std::isupper(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

std::string readPosition(int folderFd) {
    // O_NONBLOCK keeps a pipe under this name from stalling the start, and O_NOFOLLOW refuses a
    // link; a missing or unreadable file gives an empty position, so the round starts at the first
    // name.
    const int fd = ::openat(folderFd, kPositionName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return {};
    char text[256];
    const ssize_t n = ::read(fd, text, sizeof text);
    ::close(fd);
    return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
}

void writePosition(int folderFd, const std::string& name) {
    const int fd = ::openat(folderFd, kPositionName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const ssize_t n = ::write(fd, name.data(), name.size());
    (void)n; // a position lost starts the next round from the first name
    ::close(fd);
}

// Takes up to `room` of the sorted `names` into `out`, from after `position`
// round to the first; the name taken last when not all fitted, else empty.
std::string takeRound(const std::vector<std::string>& names, std::size_t room, const std::string& position,
                      std::vector<std::string>& out) {
    if (names.size() <= room) {
        out.insert(out.end(), names.begin(), names.end());
        return {};
    }
    // upper_bound finds the first name strictly after the position, and the modulo wraps round:
    // with names a to e, room 2 and position e, at starts at 5 and takes a, then b.
    std::size_t at = static_cast<std::size_t>(std::upper_bound(names.begin(), names.end(), position) - names.begin());
    for (std::size_t i = 0; i < room; ++i, ++at)
        out.push_back(names[at % names.size()]);
    return out.empty() ? std::string() : out.back();
}

} // namespace

JournalListing listJournalNames(int folderFd, std::size_t most) {
    JournalListing listing;
    std::vector<std::string> writers, others;
    // fdopendir takes ownership of its descriptor and closedir closes it, so working on a
    // duplicate keeps the caller's folderFd open.
    const int listFd = ::dup(folderFd);
    DIR* folder = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (folder == nullptr) {
        if (listFd >= 0)
            ::close(listFd);
        return listing;
    }
    std::size_t listed = 0;
    while (const dirent* entry = ::readdir(folder)) {
        // Every entry counts toward the cap, including dot entries and names that are not
        // journals.
        if (++listed > kMaxListed) {
            listing.more = true;
            break;
        }
        std::string name = entry->d_name;
        if (!endsWith(name, FileSetJournal::kExtension))
            continue;
        // DT_UNKNOWN is kept as a possible file because some filesystems report no type.
        if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN)
            ++listing.notFiles;
        else
            (writerForm(name) ? writers : others).push_back(std::move(name));
    }
    ::closedir(folder);
    std::sort(writers.begin(), writers.end());
    std::sort(others.begin(), others.end());
    const std::string position = readPosition(folderFd);
    std::vector<std::string> chosen;
    std::string last = takeRound(writers, most, position, chosen);
    if (last.empty())
        last = takeRound(others, most - chosen.size(), position, chosen);
    listing.more = listing.more || !last.empty();
    if (!last.empty())
        writePosition(folderFd, last);
    else if (!position.empty())
        ::unlinkat(folderFd, kPositionName, 0);
    std::vector<std::pair<off_t, std::string>> sized;
    sized.reserve(chosen.size());
    for (std::string& name : chosen) {
        struct stat st{};
        // A name that cannot be stat'ed sorts as size zero and so comes first; names of equal size
        // fall back to name order.
        const bool known = ::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        sized.emplace_back(known ? st.st_size : 0, std::move(name));
    }
    std::sort(sized.begin(), sized.end());
    for (auto& [size, name] : sized)
        listing.names.push_back(std::move(name));
    return listing;
}

} // namespace quenlar::engine
