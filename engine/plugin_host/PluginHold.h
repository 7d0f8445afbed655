#pragma once
// Keeps a plugin instance's processing in the engine process to one thread at
// a time. The processing thread (the audio thread, a mix worker, a render)
// takes it for each block without ever waiting: a block that finds it held by
// another thread passes through unprocessed, as a sandboxed plugin's missed
// block does. Any other thread that runs the plugin's processing (a silent
// block handing changes over while no blocks come, a state set, a reset, a
// prepare) holds it for its call, waiting only for the block in progress to
// end. A state read while blocks come holds nothing (see BlockFlow).
//
// So the plugin, and what the engine keeps beside it for its blocks (a mono
// pair's scratch and MIDI, the silent block that hands changes over), is never
// used by two threads at once.

#include <atomic>
#include <mutex>

namespace quenlar::engine {

class PluginHold {
public:
    // Processing thread: true when the block may use the plugin; leave() once it is done.
    // No lock, no allocation, no wait.
    bool enter() noexcept;
    void leave() noexcept;

    // Any other thread: the plugin is this thread's while the scope lives.
    class Scope {
    public:
        explicit Scope(PluginHold& hold);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        PluginHold& hold_;
        std::lock_guard<std::mutex> holders_;
    };

private:
    // Written by the holder (sequentially consistent against the block's
    // exchange of busy_ and its re-read: either the block sees it, or the
    // holder sees the block busy and waits for its end).
    std::atomic<bool> held_{false};
    std::atomic<bool> busy_{false};
    std::mutex holders_; // between holding threads only; the processing thread never takes it
};

} // namespace quenlar::engine
