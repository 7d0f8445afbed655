#include "engine/offline/StemCommits.h"

#include <algorithm>
#include <system_error>

namespace quenlar::engine {

StemCommits::ThreadStarter StemCommits::threadStarter = [](std::function<void()> work) {
    return std::thread(std::move(work));
};

StemCommits::StemCommits(std::size_t maxQueued) : maxQueued_(std::max<std::size_t>(1, maxQueued)) {}

StemCommits::~StemCommits() {
    nlohmann::json ignored = nlohmann::json::array();
    std::string code, message;
    finish(ignored, code, message);
}

bool StemCommits::add(std::unique_ptr<RenderedExport> file, nlohmann::json extra) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return failed_ || queue_.size() < maxQueued_; });
    if (failed_)
        return false; // `file` goes, and its temporary file with it
    queue_.push_back({std::move(file), std::move(extra)});
    if (!thread_.joinable()) {
        stopping_ = false;
        try {
            thread_ = threadStarter([this] { run(); });
        } catch (const std::system_error&) {
            // No thread to be had: each file is committed here as it comes, so
            // the queue never fills with no one to empty it.
            commitQueuedLocked();
            return true;
        }
    }
    changed_.notify_all();
    return true;
}

void StemCommits::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty())
            return; // stopping, nothing left
        Item& item = queue_.front();
        if (!failed_) {
            lock.unlock();
            std::string code, message;
            nlohmann::json reply = ExportWriter::commit(*item.file, code, message);
            lock.lock();
            recordLocked(std::move(reply), item.extra, std::move(code), std::move(message));
        }
        queue_.pop_front(); // after a failure, the file is discarded unrenamed
        changed_.notify_all();
    }
}

void StemCommits::commitQueuedLocked() {
    while (!queue_.empty()) {
        Item item = std::move(queue_.front());
        queue_.pop_front();
        if (failed_)
            continue;
        std::string code, message;
        nlohmann::json reply = ExportWriter::commit(*item.file, code, message);
        recordLocked(std::move(reply), item.extra, std::move(code), std::move(message));
    }
}

void StemCommits::recordLocked(nlohmann::json reply, const nlohmann::json& extra, std::string code,
                               std::string message) {
    if (reply.is_null()) {
        failed_ = true;
        code_ = std::move(code);
        message_ = std::move(message);
        return;
    }
    reply.update(extra);
    replies_.push_back(std::move(reply));
}

bool StemCommits::finish(nlohmann::json& replies, std::string& code, std::string& message) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (thread_.joinable()) {
        stopping_ = true;
        changed_.notify_all();
        lock.unlock();
        thread_.join();
        lock.lock();
    }
    for (nlohmann::json& reply : replies_)
        replies.push_back(std::move(reply));
    replies_ = nlohmann::json::array();
    if (!failed_)
        return true;
    code = code_;
    message = message_;
    return false;
}

} // namespace quenlar::engine
