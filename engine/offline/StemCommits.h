#pragma once
// The commits of a stem export's files, in order, on a thread of their own.

#include "engine/offline/ExportWriter.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quenlar::engine {

// Syncs and renames the verified files of a stem export onto their targets
// (ExportWriter::commit) one after the other, in the order they were added,
// while the caller renders the next stems: a file's sync waits on the disk,
// not on the processor. The first commit that fails ends the commits: the
// files added after it are discarded, so the targets end as a sequential
// export would leave them. Its replies come back in order, each with the
// members given with its file. The thread that runs the export calls add()
// and finish(); the destructor finishes what is still queued.
class StemCommits {
public:
    // At most `maxQueued` files wait for their commit; add() waits for room.
    explicit StemCommits(std::size_t maxQueued);
    ~StemCommits();
    StemCommits(const StemCommits&) = delete;
    StemCommits& operator=(const StemCommits&) = delete;

    // Queues a rendered and verified file whose reply gets the members of
    // `extra`. False when an earlier commit failed: the file is discarded then.
    bool add(std::unique_ptr<RenderedExport> file, nlohmann::json extra);

    // Waits for every queued commit. True with the replies appended to
    // `replies` in order; false with the code and message of the first failed
    // commit (the replies before it are appended all the same).
    bool finish(nlohmann::json& replies, std::string& code, std::string& message);

    // Starts the commit thread. Tests replace it with one that throws
    // std::system_error, as std::thread does when no thread can be had; each
    // file is then committed by add() itself.
    using ThreadStarter = std::thread (*)(std::function<void()> work);
    static ThreadStarter threadStarter;

private:
    struct Item {
        std::unique_ptr<RenderedExport> file;
        nlohmann::json extra;
    };
    void run();
    // Commits what is queued on the calling thread, used where no commit thread
    // could be started. mutex_ held.
    void commitQueuedLocked();
    // A commit's outcome, mutex_ held: its reply with the file's members, or
    // the first failure's code and message.
    void recordLocked(nlohmann::json reply, const nlohmann::json& extra, std::string code, std::string message);

    const std::size_t maxQueued_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Item> queue_;   // waiting or being committed (the front)
    nlohmann::json replies_ = nlohmann::json::array();
    bool failed_ = false;
    bool stopping_ = false;
    std::string code_, message_;
    std::thread thread_;
};

} // namespace quenlar::engine
