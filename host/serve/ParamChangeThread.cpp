/*
 * Passes each piece of work from the caller to one thread that is started on first use, and blocks
 * until that work is done. work_ is the single handover slot, guarded by mutex_; wake_ signals the
 * worker and done_ signals the caller.
 */
#include "host/serve/ParamChangeThread.h"

#include "bridge/Log.h"

#include <system_error>

namespace quenlar::host {

ParamChangeThread::~ParamChangeThread() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Setting stop_ under the lock keeps serve's wait predicate from missing it between its
        // check and its sleep.
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void ParamChangeThread::run(const std::function<void()>& work) {
    std::unique_lock<std::mutex> lock(mutex_);
    // startFailed_ stops later calls from trying to start the thread again and logging the failure
    // again.
    if (!thread_.joinable() && !startFailed_) {
        try {
            thread_ = std::thread([this] { serve(); });
        } catch (const std::system_error& e) {
            startFailed_ = true;
            bridge::writeLogLine("plugin-host", "warn",
                                 std::string("Could not start the thread for parameter changes; they are made on "
                                             "the main thread: ") + e.what());
        }
    }
    if (!thread_.joinable()) {
        lock.unlock();
        work();
        return;
    }
    // A pointer to the caller's function is enough, because run does not return until serve clears
    // it.
    work_ = &work;
    wake_.notify_one();
    done_.wait(lock, [this] { return work_ == nullptr; });
}

void ParamChangeThread::serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || work_ != nullptr; });
        // Pending work runs before stop_ is checked, so work already handed over still completes.
        if (work_ != nullptr) {
            (*work_)();
            work_ = nullptr;
            done_.notify_one();
        }
        if (stop_)
            return;
    }
}

} // namespace quenlar::host
