#pragma once
// A plugin instance running inside a plugin host process, standing in the
// engine as an ordinary hosted plugin processor. Audio blocks travel through
// the instance's shared-memory block within a deadline; control operations
// are requests over the host's pipes.
//
// Threads: process/processMidi on one processing thread at a time (the audio
// thread, a mix worker or an offline render); setParam on any thread; every
// other operation on the message thread or a plugin loader thread.

#include "engine/dsp/MidiEventCompact.h"
#include "engine/plugin_host/EditorAnchor.h"
#include "engine/plugin_host/HostedPluginDsp.h"
#include "engine/plugin_host/ParamRecord.h"
#include "engine/plugin_sandbox/HostAnswer.h"
#include "engine/plugin_sandbox/SandboxProcess.h"
#include "engine/plugin_sandbox/ShmRegion.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quenlar::engine {

// How long one block may take before it passes through unprocessed.
struct SandboxDeadlines {
    std::chrono::nanoseconds healthy{std::chrono::milliseconds(50)};
    std::chrono::nanoseconds degraded{std::chrono::microseconds(200)};
    // A live block not answered this long after it was posted wakes the host
    // once more, so that a second serve worker comes when the one the first
    // wake reached is held up (a virtual machine's CPU can stop for milliseconds).
    std::chrono::nanoseconds wakeAgain{std::chrono::microseconds(150)};
    // A healthy instance's block looks for its answer this long before it
    // starts yielding between looks: the time a host worker that was asleep
    // needs to be woken and answer. A caller at normal priority that yielded
    // sooner could lose its CPU to another program for a whole time slice,
    // long after the answer came.
    std::chrono::nanoseconds healthySpin{std::chrono::microseconds(150)};
    int spinsDegraded = 64;
    int missesToGiveUp = 400;
    // Offline instances wait while their host lives, up to this per block,
    // asleep until the host answers (see waitDoneOffline). A block not
    // answered by then fails the instance, and with it the offline job.
    std::chrono::nanoseconds offline{std::chrono::milliseconds(kOfflineBlockMs)};
    static constexpr int kOfflineBlockMs = 30'000;
    // How long an offline block looks for its answer before it sleeps.
    std::chrono::nanoseconds offlineSpin{std::chrono::microseconds(100)};
};

// The limits of the waits of an offline (isolate) instance, in milliseconds:
// each block, the load (once more on a fresh host when the host died during
// it) and the prepare. QUENLAR_PLUGIN_OFFLINE_TIMEOUT_MS (1..3,600,000), read
// at every call, sets all three; otherwise 30 s, 300 s and 60 s.
struct OfflineWaits {
    int blockMs = SandboxDeadlines::kOfflineBlockMs;
    int loadMs = 300'000;
    int prepareMs = 60'000;
};
OfflineWaits offlineWaits();

// The `anchor` member of "plug.openEditor": x, y, width, height, or null when the anchor has no area.
json editorAnchorToJson(const EditorAnchor& anchor);

// Blocks that offline (isolate) instances passed through unprocessed, summed
// over the process since it started. Any thread.
std::uint64_t offlineSandboxMisses();
// After an offline job: logs an "engine.sandbox" warning naming the job when
// offline instances missed blocks since `before` (offlineSandboxMisses()) was read.
void warnOfflineSandboxMisses(std::uint64_t before, const std::string& job);

class SandboxedPluginDsp : public HostedPluginDsp {
public:
    // A loaded, not yet prepared instance, or null with the error text. `isolate`
    // (offline renders) gives the instance a host of its own and offline waits.
    // `known`, when given, is the class's parameter list kept from an earlier
    // reading (PluginClassParameters): the host is given it, reads no roles and
    // lists none; otherwise the host's load answer lists them.
    static std::shared_ptr<SandboxedPluginDsp> create(const json& description, const std::string& identifier,
                                                      std::string& error, bool isolate,
                                                      const json* known = nullptr);
    // The parameters a request may address, as the class lists them
    // ([{key, name, role}]); null when the host listed none.
    json addressableParameters() const;

    // Unloads the instance from its host, gives the host back to the registry
    // (an offline instance that left it healthy leaves it warm), unmaps the block.
    ~SandboxedPluginDsp() override;

    void prepare(double sampleRate, int maxBlock) override;
    void process(float* const* channels, int numChannels, int numSamples) override;
    void setPlayContext(const PlayContext& context) noexcept override { play_ = context; }
    void processMidi(float* const* channels, int numChannels, int numSamples, const MidiEventCompact* events,
                     int numEvents) override;
    // Offline instances take runs of blocks: one exchange carries as many as the block holds.
    int runBlocks(int blockSamples) const noexcept override;
    void processRun(const BlockRunBlock* blocks, int count, const BlockRunParam* params, int numChannels) override;
    // The last exchange of a run is posted and left for finishRun, so that the
    // caller can start other instances' runs meanwhile.
    void startRun(const BlockRunBlock* blocks, int count, const BlockRunParam* params, int numChannels) override;
    void finishRun() override;
    // The run audio of the exchange block, for offline effect instances.
    float* runAudio(int channel) noexcept override;
    void reset() override;
    int latencySamples() const override { return latency_.load(std::memory_order_relaxed); }
    bool isInstrument() const override { return instrument_; }
    void allNotesOff() override { pendingAllNotesOff_.store(true, std::memory_order_release); }
    // The change is written into the record at once. On the message thread it
    // reaches the plugin in order with every request before it, however long
    // the host takes to come round (a full ring, a host held stopped); from
    // other threads (loaders, automation) it goes through the other ring, or is
    // refused when that is full.
    bool setParam(const std::string& name, float value) override;
    json params() const override;
    ParamAccess paramAccess(const std::string& name) const override;
    std::string storedSettingKey(const std::string& name) const override {
        return engine::storedSettingKey(parameters_, name);
    }
    json readOnlyParams() const override;
    const std::string& identifier() const override { return pluginId_; }
    std::string getStateBase64() const override;
    bool setStateBase64(const std::string& text) override;
    bool alive() const override;
    bool hostStopped() const override { return process_ != nullptr && process_->stopped(); }
    // An offline instance that stopped working: "its plugin host ended", "it
    // missed its deadline" or "it did not prepare"; null otherwise (live
    // instances pass blocks through and carry on).
    const char* failure() const noexcept override { return failure_.load(std::memory_order_acquire); }

    bool openEditor(const EditorAnchor& anchor, std::string& error);
    void closeEditor();
    // Asks the host to crash (test mode), then makes the next liveness check ask the system.
    void testCrash();

    // Whether the instance has been given up (every block passes through).
    bool dead() const { return dead_.load(std::memory_order_acquire); }
    // Whether the host missed so many blocks in a row that none is waited for
    // until it answers one again (every block passes through meanwhile). Any thread.
    bool overdue() const { return overdue_.load(std::memory_order_acquire); }
    // Blocks that passed through because the host missed them, since creation. Any thread.
    std::uint64_t missedBlocks() const { return missedBlocks_.load(std::memory_order_relaxed); }
    // The processing thread's view: misses in a row, and whether the short deadline is in force.
    int missesInRow() const { return missesInRow_; }
    bool degraded() const { return degraded_; }
    const std::string& instanceId() const { return instanceId_; }
    SandboxProcess* host() const { return process_.get(); }
    // Tests shorten or lengthen the deadlines before the first block.
    void setDeadlines(const SandboxDeadlines& deadlines) { deadlines_ = deadlines; }

private:
    SandboxedPluginDsp() = default;
    // One block through the host (processing thread; no lock, no allocation).
    void exchange(float* const* channels, int numChannels, int numSamples, const MidiEventCompact* events,
                  int numEvents, bool hasMidi, bool allNotesOff);
    bool waitDone(std::uint64_t seq, std::chrono::steady_clock::time_point start);
    // waitDone for an offline instance: sleeps until the host answers, its deadline passes or it dies.
    bool waitDoneOffline(std::uint64_t seq, std::chrono::steady_clock::time_point start);
    // Before a request: false when its blocks pass through (the instance is
    // dead or not in its host's pool, or the block before is still out).
    bool beginRequest(std::chrono::steady_clock::time_point start);
    // Posts the request written into the block and waits for the answer; false
    // when it did not come (its `blocks` pass through and count as missed).
    bool postRequest(std::chrono::steady_clock::time_point start, int blocks);
    // The two halves of postRequest: the post, and the wait for its answer.
    std::uint64_t post();
    bool awaitRequest(std::uint64_t seq, std::chrono::steady_clock::time_point start, int blocks);
    // Writes blocks of a run from `first` on into the block, as many as it holds; returns how many.
    int writeRun(const BlockRunBlock* blocks, int first, int count, const BlockRunParam* params, int& param,
                 int numChannels);
    void missed(int blocks);
    // An offline instance stops for good: every later block passes through
    // and the job that runs it fails. The first cause stays.
    void fail(const char* cause) const noexcept;
    // Whether the answer may be used (it is ok); a malformed one gives the
    // instance up, as a host that failed (also when a state or the values are read).
    bool usable(const HostAnswer& answer) const;
    bool requestsAllowed() const { return process_ != nullptr && !dead(); }
    // A change sent over the host's pipe, in its turn behind the requests that
    // still wait for the host (message thread). False only when the host refused it.
    bool deliverParamChange(const std::string& name, float value);

    std::string pluginId_;
    bool instrument_ = false;
    // The plugin's parameters as its host described them at the load; not
    // changed afterwards, so any thread may look a name up without a lock.
    std::vector<PluginParameter> parameters_;
    // The same as the list the load gave or was given (addressableParameters).
    json parameterList_;
    std::atomic<int> latency_{0};
    // Whether the values the load answered are still the plugin's: nothing has
    // been set and no state given since. The first params() then asks the host
    // nothing. A prepare leaves them: the host gives the plugin back every value
    // set before it, and a plugin made without one holds its defaults. Set by
    // create, cleared by any thread (setParam runs on the processing threads).
    mutable std::atomic<bool> loadValuesCurrent_{false};
    mutable std::atomic<bool> dead_{false};             // set by any thread, never cleared
    std::atomic<bool> overdue_{false};                  // written by the processing thread
    mutable std::atomic<const char*> failure_{nullptr}; // offline: set once by any thread, read by the job
    bool degraded_ = false;                       // processing thread
    std::atomic<bool> pendingAllNotesOff_{false}; // audio thread sets, next processMidi takes
    PlayContext play_; // the next block's transport: set and read by the processing thread
    int missesInRow_ = 0;                         // processing thread
    std::uint64_t posted_ = 0;                    // processing thread: last block posted
    std::atomic<std::uint64_t> missedBlocks_{0};  // processing thread writes, anyone reads
    bool offline_ = false;
    // The exchange of a run that startRun posted and finishRun waits for (processing thread).
    struct InFlightRun {
        const BlockRunBlock* blocks = nullptr;
        int count = 0;
        int channels = 0;
        std::uint64_t seq = 0;
        std::chrono::steady_clock::time_point start;
    };
    InFlightRun inFlight_;
    SandboxDeadlines deadlines_;

    std::shared_ptr<SandboxProcess> process_;
    std::string groupKey_;
    std::string codeKey_;    // the plugin file's fileOrIdentifier
    bool notedLive_ = false; // a live instance the registry readies hosts for while it lives
    std::string instanceId_;
    ShmRegion* region_ = nullptr;
    std::string shmName_;

    mutable std::mutex cacheMutex_; // guards the state cache and the record's replacement; no request is made under it
    mutable std::string stateCache_;
    // The parameters as last reported, with every change made on the message thread since.
    mutable ParamRecord record_;
};

} // namespace quenlar::engine
