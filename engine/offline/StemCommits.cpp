/*
 * Prepares a stem export's files on a worker thread while the caller renders, then renames them as
 * one journaled set. add() queues each file under mutex_ and starts the thread when none runs.
 * run() prepares the queue's front and moves it to ready_. The first failed preparation sets
 * failed_, and every later file is then dropped. finish() and abandon() join the thread through
 * stop() before they touch ready_, so no preparation overlaps the renames or the discarding.
 */
#include "engine/offline/StemCommits.h"

#include "bridge/ErrorCodes.h"
#include "engine/offline/OfflineMessages.h"
#include "engine/platform/FileSetCommit.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace quenlar::engine {

StemCommits::ThreadStarter StemCommits::threadStarter = [](std::function<void()> work) {
    return std::thread(std::move(work));
};

// With a maxQueued of 0, add() would wait forever for queue_.size() < 0, so the limit is raised to
// 1.
StemCommits::StemCommits(std::size_t maxQueued) : maxQueued_(std::max<std::size_t>(1, maxQueued)) {}

StemCommits::~StemCommits() {
    std::string code, message;
    abandon(code, message);
}

bool StemCommits::begin(const std::string& folder, const std::vector<std::string>& names, std::string& code,
                        std::string& message) {
    const std::string journals = fileSetJournalFolder();
    if (journal_.open(journals, folder, names))
        return true;
    code = errors::kWriteFailed;
    message = offline_msg::kStemJournalUnusable + journals + ".";
    return false;
}

bool StemCommits::add(std::unique_ptr<RenderedExport> file, nlohmann::json extra) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Wakes on run()'s notify after each pop. With maxQueued_ 8, the ninth add() blocks until the
    // front's preparation ends, or until a failure is recorded and the pop that follows it wakes
    // this wait.
    changed_.wait(lock, [&] { return failed_ || queue_.size() < maxQueued_; });
    if (failed_)
        return false; // `file` goes, and its temporary file with it
    queue_.push_back({std::move(file), std::move(extra)});
    // A thread is started on the first add() after construction or after stop() joined the last
    // one. stopping_ is reset so that the new run() does not return as soon as the queue empties.
    if (!thread_.joinable()) {
        stopping_ = false;
        try {
            thread_ = threadStarter([this] { run(); });
        } catch (const std::system_error&) {
            // No thread to be had: each file is prepared here as it comes, so
            // the queue never fills with no one to empty it.
            prepareQueuedLocked();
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
        if (failed_) {
            queue_.pop_front(); // discarded unprepared
        } else {
            // The front stays queued while it is prepared, so add() counts it.
            Item item{std::move(queue_.front().file), std::move(queue_.front().extra)};
            // The sync waits on the disk, so mutex_ is let go for it, and add() can keep queuing
            // while the caller renders.
            lock.unlock();
            prepareItem(std::move(item));
            lock.lock();
            queue_.pop_front();
        }
        changed_.notify_all();
    }
}

void StemCommits::prepareItem(Item item) {
    std::string code, message;
    const bool prepared = ExportWriter::prepare(*item.file, code, message);
    // mutex_ is taken only to record the outcome. ready_ keeps add()'s order because a single
    // thread prepares the front first.
    const std::lock_guard<std::mutex> lock(mutex_);
    if (prepared) {
        ready_.push_back(std::move(item));
    } else if (!failed_) {
        failed_ = true;
        code_ = std::move(code);
        message_ = std::move(message);
    }
}

void StemCommits::prepareQueuedLocked() {
    while (!queue_.empty()) {
        Item item = std::move(queue_.front());
        queue_.pop_front();
        if (failed_)
            continue;
        std::string code, message;
        if (ExportWriter::prepare(*item.file, code, message)) {
            ready_.push_back(std::move(item));
        } else {
            failed_ = true;
            code_ = std::move(code);
            message_ = std::move(message);
        }
    }
}

// run() returns only once the queue is empty, so stop() waits until every queued file has been
// prepared or dropped.
void StemCommits::stop() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!thread_.joinable())
        return;
    stopping_ = true;
    changed_.notify_all();
    lock.unlock();
    thread_.join();
}

bool StemCommits::finish(nlohmann::json& replies, std::string& code, std::string& message) {
    // Joining first makes ready_ complete and failed_ final before any rename.
    stop();
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Item> ready = std::move(ready_);
    ready_.clear();
    if (!failed_) {
        // Every file is on the disk under a temporary name; now the renames,
        // as one set that a crash cannot leave half done.
        std::vector<FileReplacement*> files;
        std::vector<std::string> names;
        files.reserve(ready.size());
        for (Item& item : ready) {
            files.push_back(&item.file->file);
            names.push_back(std::filesystem::path(item.file->file.target()).filename().string());
        }
        // A target without a directory part gives an empty parent_path, and begin() then gets ".".
        const std::string folder =
            ready.empty() ? std::string(".") : std::filesystem::path(ready.front().file->file.target()).parent_path().string();
        if (!journal_.isOpen() && !begin(folder.empty() ? "." : folder, names, code, message))
            return false; // the files go with `ready`, no target touched
        // `files` points into the items of `ready`, which live until finish() returns.
        const FileSetCommit::Outcome outcome = FileSetCommit::commit(files, journal_);
        if (outcome.committed) {
            for (Item& item : ready) {
                nlohmann::json reply = ExportWriter::committedReply(*item.file);
                reply.update(item.extra);
                replies.push_back(std::move(reply));
            }
            return true;
        }
        failed_ = true;
        code_ = errors::kWriteFailed;
        // The message is chosen in this order: folderBusy, then a journal failure with nothing
        // stranded, then stranded old files, and otherwise the status decides between a failed
        // replace and a failed write.
        if (outcome.folderBusy) {
            message_ = offline_msg::kStemFolderBusy + folder + ".";
        } else if (outcome.journalFailed && outcome.stranded.empty()) {
            message_ = offline_msg::kStemJournalUnusable + journal_.folder() + ".";
        } else if (!outcome.stranded.empty()) {
            // An old file that could not be put back is named where it now is.
            message_ = offline_msg::kStemUndoFailedPrefix + outcome.stranded.front();
            for (std::size_t i = 1; i < outcome.stranded.size(); ++i)
                message_ += ", " + outcome.stranded[i];
            message_ += ".";
        } else {
            message_ = outcome.status == FileReplacement::Status::replaceFailed ? offline_msg::kAtomicReplaceFailed
                                                                                : offline_msg::kExportWriteFailed;
        }
    }
    code = code_;
    message = message_;
    ready.clear(); // the files not renamed go, their temporary files with them
    journal_.remove();
    return false;
}

// The destructor also calls this and ignores its code and message. After a successful finish(),
// which leaves the journal open, this is where the journal is removed.
bool StemCommits::abandon(std::string& code, std::string& message) {
    stop();
    const std::lock_guard<std::mutex> lock(mutex_);
    ready_.clear();
    queue_.clear();
    journal_.remove(); // after the temporary files it names
    if (!failed_)
        return true;
    code = code_;
    message = message_;
    return false;
}

} // namespace quenlar::engine
