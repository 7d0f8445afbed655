/*
 * Turns a JSON document into CR LF file text, replaces a file by writing a randomly named sibling,
 * syncing it and renaming it over the target, and reads a file back as raw bytes. A save runs
 * toText, then writeAtomically, which calls writeAll for its write step.
 */
#include "engine/engine_core/ProjectFile.h"

#include "bridge/ErrorCodes.h"

#include <juce_core/juce_core.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace quenlar::engine::ProjectFile {
namespace {

// Loops because write may accept fewer bytes than asked. A call interrupted by a signal (EINTR) is
// retried; any other error returns false and leaves the file partly written.
bool writeAll(int fd, const std::string& text) {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

} // namespace

std::string toText(const nlohmann::json& document) {
    const std::string lf = document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string text;
    // Room for the LF-only text, one CR per 16 characters and the final CR LF; more line breaks
    // only make the string grow.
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
    namespace fs = std::filesystem;
    const fs::path target(path);
    std::error_code ignored;
    if (target.has_parent_path())
        fs::create_directories(target.parent_path(), ignored); // a failure shows in the open below

    // The random suffix keeps writers to the same target apart; a name clash makes the O_EXCL open
    // below fail instead of writing into an existing file.
    const std::int64_t draw = juce::Random::getSystemRandom().nextInt64();
    const fs::path temporary =
        target.parent_path() / (target.filename().string() + ".tmp-" + std::to_string(draw));

    // O_EXCL: a name that exists already (a stale file, a planted link) is never written through.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        code = errors::kWriteFailed;
        message = errors::msg::kCannotWriteProjectPrefix + path;
        return false;
    }
    // The fsync comes before the rename, so the renamed file's bytes are on disk; the && skips it
    // when writing failed.
    const bool written = writeAll(fd, text) && ::fsync(fd) == 0;
    // Close runs whatever the write did, so the descriptor is not leaked; a close error also
    // counts as failure.
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        ::unlink(temporary.c_str());
        code = errors::kWriteFailed;
        message = errors::msg::kCannotWriteProjectPrefix + path;
        return false;
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        ::unlink(temporary.c_str());
        code = errors::kWriteFailed;
        message = errors::msg::kAtomicReplaceFailedPrefix + path;
        return false;
    }
    return true;
}

bool readWhole(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Reading to the end sets eofbit and failbit, which are expected; only badbit reports a read
    // error.
    return !in.bad();
}

} // namespace quenlar::engine::ProjectFile
