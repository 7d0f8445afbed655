#pragma once
// The thread on which the plugin host's main thread has its parameter changes
// made. JUCE's VST3 hosting hands a change made on the message thread to the
// plugin's edit controller at once, and keeps one made on any other thread
// (the serve workers') for its next timer tick, which sends the last value
// kept. A change the main thread made directly could therefore reach the
// controller before an older one a worker had made, which then overwrote it;
// a plugin whose controller sets its processor's parameters (a JUCE-built
// one) then played the older value. Made here, off the message thread, every
// change takes the same way, and the controller hears the last one made.
//
// Threads: run on the host's main thread only.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace quenlar::host {

class ParamChangeThread {
public:
    ParamChangeThread() = default;
    ParamChangeThread(const ParamChangeThread&) = delete;
    ParamChangeThread& operator=(const ParamChangeThread&) = delete;
    // Stops and joins the thread.
    ~ParamChangeThread();

    // Runs `work` on the thread (started at the first call) and returns once
    // it is done. A thread that cannot be started is logged once, and `work`
    // runs on the caller.
    void run(const std::function<void()>& work);

private:
    void serve();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const std::function<void()>* work_ = nullptr; // the work handed over, cleared when done
    bool stop_ = false;
    bool startFailed_ = false;
    std::thread thread_;
};

} // namespace quenlar::host
