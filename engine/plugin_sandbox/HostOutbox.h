#pragma once
// What the engine has for one plugin host that the host has not taken yet:
// the bytes of request frames its input did not take (a host held stopped
// reads nothing, and a pipe holds only so much), and the requests that must
// reach it whose answers nobody waited for. Frames go out in the order they
// were made, whole, however long the host stays stopped; nothing is dropped
// and no host is ended for it.
//
// Threads: every member but outstanding() is used with the owning
// SandboxProcess's request lock held; the flusher thread (started by the
// owner while something waits, see runFlusher) takes that lock itself.

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quenlar::engine {

class HostOutbox {
public:
    HostOutbox() = default;
    HostOutbox(const HostOutbox&) = delete;
    HostOutbox& operator=(const HostOutbox&) = delete;
    // Stops and joins the flusher.
    ~HostOutbox() { stopFlusher(); }

    // How a write of the waiting bytes ended.
    enum class Write { done, blocked, broken };

    // Appends a whole frame behind those still waiting.
    void append(const std::string& frame) {
        unsent_ += frame;
        publish();
    }
    bool hasUnsent() const { return written_ < unsent_.size(); }
    // Writes what the descriptor takes now, without waiting.
    Write writeSome(int fd);
    // Forgets every waiting byte and request (the host's input closed).
    void clear();

    // A request whose answer nobody waits for: its answer, when it comes, is
    // taken by noteAnswer. `method` names it in the log.
    void expectAnswer(const std::string& id, const std::string& method) {
        unanswered_[id] = method;
        publish();
    }
    bool expecting(const std::string& id) const { return unanswered_.count(id) != 0; }
    // An answer that came for a request nobody waited for; a refusal is logged.
    void noteAnswer(const std::string& id, bool ok, const std::string& message);
    bool expectsAnswers() const { return !unanswered_.empty(); }

    // A request whose waiter let go of the request lock while the host was
    // held stopped, and comes back for its answer: whoever reads that answer
    // meanwhile keeps it here, whole, for takeKept.
    void keepAnswer(const std::string& id) { kept_.emplace(id, std::nullopt); }
    bool keeping(const std::string& id) const { return kept_.count(id) != 0; }
    void keep(const std::string& id, nlohmann::json answer) {
        if (const auto found = kept_.find(id); found != kept_.end())
            found->second = std::move(answer);
    }
    // The answer kept for `id`, if it came; the id is kept for until it does.
    std::optional<nlohmann::json> takeKept(const std::string& id);
    // The waiter gave up: an answer for `id` is dropped when it comes.
    void forgetKept(const std::string& id) { kept_.erase(id); }

    // Whether anything still waits (bytes or answers): requests that must keep
    // their order behind it go the same way. Any thread.
    bool outstanding() const noexcept { return outstanding_.load(std::memory_order_acquire); }

    // Runs `step` on a thread of its own, about every `every`, until it
    // returns false or stopFlusher is called; does nothing when such a thread
    // runs already. A thread that cannot be started is logged, and the waiting
    // frames go with the next request instead. Called with the request lock held.
    void runFlusher(std::function<bool()> step, std::chrono::milliseconds every);
    // Said by a step, with the request lock held, just before it returns false:
    // the next runFlusher starts a new thread.
    void flusherDone() { flusherRunning_.store(false, std::memory_order_release); }
    // Without the request lock held.
    void stopFlusher();

private:
    void publish() { outstanding_.store(hasUnsent() || !unanswered_.empty(), std::memory_order_release); }

    std::string unsent_;
    std::size_t written_ = 0; // bytes of unsent_ already written
    std::map<std::string, std::string> unanswered_;
    std::map<std::string, std::optional<nlohmann::json>> kept_; // by request id; empty until the answer came
    std::atomic<bool> outstanding_{false};

    std::mutex flusherMutex_;
    std::thread flusher_;
    std::atomic<bool> flusherRunning_{false};
    std::atomic<bool> flusherStop_{false};
};

} // namespace quenlar::engine
