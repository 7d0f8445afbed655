#pragma once
// The commits of a stem export's files, in order, on a thread of their own.

#include "engine/offline/ExportWriter.h"
#include "engine/platform/FileSetJournal.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quenlar::engine {

// The files of a stem export, committed all together or not at all. Each
// verified file is synced and named (ExportWriter::prepare) on a thread of its
// own as it is added, while the caller renders the next stems: a file's sync
// waits on the disk, not on the processor. Only finish() renames them onto
// their targets, in the order they were added, as one FileSetCommit: when a
// rename fails, the ones before it are undone, so the targets end as they were
// before the export, and an engine killed among the renames has the set
// finished or undone at its next start. The set's journal is opened by
// begin(), before the first file is written, so that start also removes the
// temporary files of a killed export. A failed preparation discards every file. The
// replies come back in order, each with the members given with its file. The
// thread that runs the export calls add(), finish() and abandon(); the
// destructor abandons what was not finished.
class StemCommits {
public:
    // At most `maxQueued` files wait for their commit; add() waits for room.
    explicit StemCommits(std::size_t maxQueued);
    ~StemCommits();
    StemCommits(const StemCommits&) = delete;
    StemCommits& operator=(const StemCommits&) = delete;

    // Opens the set's journal in the user's journal folder, naming the
    // stems' folder and their file names, before any of them is written.
    // False with "QNL-FILE-0003" and a message naming the journal folder when
    // no journal can be kept there: the export must then write nothing.
    // finish() opens it for the files' own targets when begin() was not called.
    bool begin(const std::string& folder, const std::vector<std::string>& names, std::string& code,
               std::string& message);
    // The journal begin() opened, for the files' writers to record their
    // temporary files in (FileReplacement::Options::journal). Caller's thread.
    FileSetJournal& journal() { return journal_; }

    // Queues a rendered and verified file whose reply gets the members of
    // `extra`. False when an earlier preparation failed: the file is discarded then.
    bool add(std::unique_ptr<RenderedExport> file, nlohmann::json extra);

    // Waits for every preparation and renames every file onto its target. True
    // with the replies appended to `replies` in order; false with the code and
    // message of the first failure, every target then as before the export
    // (an old file that could not be put back is named where it is now).
    bool finish(nlohmann::json& replies, std::string& code, std::string& message);

    // Waits for the preparations and discards every file: no target is touched.
    // False with the code and message of a preparation that failed, true when none did.
    bool abandon(std::string& code, std::string& message);

    // Starts the preparing thread. Tests replace it with one that throws
    // std::system_error, as std::thread does when no thread can be had; each
    // file is then prepared by add() itself.
    using ThreadStarter = std::thread (*)(std::function<void()> work);
    static ThreadStarter threadStarter;

private:
    struct Item {
        std::unique_ptr<RenderedExport> file;
        nlohmann::json extra;
    };
    void run();
    // Prepares what is queued on the calling thread, used where no thread
    // could be started. mutex_ held.
    void prepareQueuedLocked();
    // Prepares the front of the queue and moves it to ready_ (or records the
    // failure). Called without mutex_ and with the front taken out.
    void prepareItem(Item item);
    // Joins the preparing thread. mutex_ not held.
    void stop();

    const std::size_t maxQueued_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Item> queue_;   // waiting or being prepared (the front)
    std::vector<Item> ready_;  // prepared, in order, waiting for finish()
    bool failed_ = false;
    bool stopping_ = false;
    std::string code_, message_;
    std::thread thread_;
    // Caller's thread only; removed after the files it names are gone or in place.
    FileSetJournal journal_;
};

} // namespace quenlar::engine
