/*
 * Sends an outbox's waiting frame bytes to the host's descriptor in pieces. A written offset lets
 * a partial write resume at the next byte, and publish runs after each change to the bytes or the
 * unanswered map, so outstanding() on other threads sees whether anything remains. Answers are
 * matched to kept or unanswered ids here, and a flusher thread repeats a caller's step until it
 * returns false or is told to stop.
 */
#include "engine/plugin_sandbox/HostOutbox.h"

#include "bridge/Log.h"

#include <cerrno>
#include <system_error>

#include <unistd.h>

namespace quenlar::engine {
namespace {

// Written bytes are dropped from the front once this many have gone, so a
// long stop costs no copying per write.
constexpr std::size_t kCompactAfter = 1 << 20;

} // namespace

HostOutbox::Write HostOutbox::writeSome(int fd) {
    while (hasUnsent()) {
        if (fd < 0)
            return Write::broken;
        // Writes from written_ onward only; with 10 bytes and 4 written, it asks for 6 starting at
        // offset 4.
        const ssize_t n = ::write(fd, unsent_.data() + written_, unsent_.size() - written_);
        if (n > 0) {
            written_ += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // The pipe is full, so the bytes stay for the next call; they are erased only past
        // kCompactAfter, which moves the rest to offset 0.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (written_ >= kCompactAfter) {
                unsent_.erase(0, written_);
                written_ = 0;
            }
            publish();
            return Write::blocked;
        }
        // A zero-byte write or any other error ends as broken and leaves the bytes where they are.
        return Write::broken;
    }
    unsent_.clear();
    written_ = 0;
    publish();
    return Write::done;
}

void HostOutbox::clear() {
    unsent_.clear();
    written_ = 0;
    unanswered_.clear();
    kept_.clear();
    publish();
}

std::optional<nlohmann::json> HostOutbox::takeKept(const std::string& id) {
    const auto found = kept_.find(id);
    // An id whose answer has not come yet holds nullopt and stays kept, so keep can still fill it.
    if (found == kept_.end() || !found->second)
        return std::nullopt;
    std::optional<nlohmann::json> answer = std::move(found->second);
    kept_.erase(found);
    return answer;
}

void HostOutbox::noteAnswer(const std::string& id, bool ok, const std::string& message) {
    const auto found = unanswered_.find(id);
    // Ids never passed to expectAnswer are ignored.
    if (found == unanswered_.end())
        return;
    if (!ok)
        bridge::writeLogLine("engine.sandbox", "warn",
                             "Plugin host refused " + found->second + " sent while it was not answering: " + message);
    unanswered_.erase(found);
    publish();
}

void HostOutbox::runFlusher(std::function<bool()> step, std::chrono::milliseconds every) {
    std::lock_guard<std::mutex> lock(flusherMutex_);
    if (flusherRunning_.load(std::memory_order_acquire) || flusherStop_.load(std::memory_order_acquire))
        return;
    // Assigning over a joinable std::thread would call std::terminate, so a thread that already
    // returned is joined first.
    if (flusher_.joinable())
        flusher_.join(); // one that ended on its own
    flusherRunning_.store(true, std::memory_order_release);
    try {
        flusher_ = std::thread([this, step = std::move(step), every] {
            while (!flusherStop_.load(std::memory_order_acquire) && step())
                std::this_thread::sleep_for(every);
        });
    } catch (const std::system_error& e) {
        // Cleared so that a later runFlusher may try again.
        flusherRunning_.store(false, std::memory_order_release);
        bridge::writeLogLine("engine.sandbox", "warn",
                             std::string("Could not start a thread for a plugin host's waiting requests: ") + e.what());
    }
}

void HostOutbox::stopFlusher() {
    std::lock_guard<std::mutex> lock(flusherMutex_);
    flusherStop_.store(true, std::memory_order_release);
    // A stop said from the flusher thread itself cannot join its own thread, so it detaches it
    // instead; flusherStop_ stays set, so runFlusher starts no thread afterwards.
    if (flusher_.joinable() && flusher_.get_id() != std::this_thread::get_id())
        flusher_.join();
    else if (flusher_.joinable())
        flusher_.detach();
}

} // namespace quenlar::engine
