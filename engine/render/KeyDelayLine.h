#pragma once
// A side-chain key held back by a fixed number of samples. write and window
// are real-time code (audio thread, mix workers, an offline job's thread):
// no lock, no allocation; the constructor runs on the control thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace quenlar::engine {

// A stereo ring of a key source's signal. Each block the source writes its
// samples once; a keyed processor then reads the same block's length as it
// was that many samples earlier, in one piece: the first maxBlock samples of
// the ring are stored again after its end, so any window of up to maxBlock
// samples lies whole in memory. Silence until written.
class KeyDelayLine {
public:
    // Room for `delay` samples of history plus a block of up to maxBlock.
    KeyDelayLine(std::int64_t delay, std::int64_t maxBlock);

    KeyDelayLine(const KeyDelayLine&) = delete;
    KeyDelayLine& operator=(const KeyDelayLine&) = delete;

    // The longest delay this line can give for blocks of up to maxBlock.
    std::int64_t longestDelay() const noexcept { return capacity_ - maxBlock_; }

    // Control thread, while no graph plays the line: silence, as when made.
    void clear() noexcept;

    // The source's block of n samples (both channels; absent ones read as
    // silence). A line that inherits takes over its predecessor's audio first.
    void write(const float* const* pair, std::int64_t n) noexcept;
    // The n samples written last, `delay` samples earlier: window[0] left, window[1] right.
    void window(std::int64_t n, std::int64_t delay, const float* window[2]) const noexcept;

    // A source's own hold-back (RenderTrack::aheadLine). At the start of each
    // block at `position` of n samples, before the source is read: the read-ahead
    // the source runs with. It takes `target` (the graph's) at the first block
    // and after each jump of the position; while the positions follow on, it
    // keeps the one it runs with, so a graph rebuilt with another hold-back
    // never makes the source's own audio skip or repeat (a key read from it is
    // off by the difference until the next jump). A line that inherits takes
    // over its predecessor's audio and read-ahead at its first block.
    std::int64_t follow(std::int64_t position, std::int64_t n, std::int64_t target) noexcept;
    // The read-ahead `follow` gave last.
    std::int64_t running() const noexcept { return running_; }

    // Control thread, before any graph plays this line: it goes on from
    // `line` (the same source's line of the graph built last; none for
    // null), whose blocks must be of the same maxBlock: at its first block,
    // it holds the audio and read-ahead of the line that played last in the
    // chain of predecessors (`line` when it played, else whatever `line`
    // would have gone on from), the latest last.
    void inherit(std::shared_ptr<KeyDelayLine> line);
    // Control thread: lets the predecessor go once this line has played.
    void releaseTaken() noexcept;

private:
    void takeOverOnce() noexcept;
    void takeOver(const KeyDelayLine& from) noexcept;

    std::int64_t capacity_;
    std::int64_t maxBlock_;
    std::vector<float> storage_[2]; // capacity + maxBlock per channel
    std::int64_t next_ = 0;         // where the next block is written, 0 .. capacity - 1
    std::int64_t running_ = -1;     // the read-ahead the source runs with; -1 before the first block
    std::int64_t nextPosition_ = 0; // where a block that follows on starts
    // The hand-over: the control thread keeps the predecessor alive
    // (predecessorHold_, never touched by the audio side) until played_ says
    // the audio side is done with it; the audio side reads it only through
    // predecessor_, and only before this line has played.
    std::shared_ptr<KeyDelayLine> predecessorHold_;
    std::atomic<KeyDelayLine*> predecessor_{nullptr};
    std::atomic<bool> played_{false}; // set by the audio side at this line's first block
};

// What a keyed processor hears: the line its key source writes and how far
// back it reads. Part of the playback graph (GraphSnapshot::keyDelays).
struct KeyDelay {
    std::int64_t samples = 0;
    std::shared_ptr<KeyDelayLine> line;
};

} // namespace quenlar::engine
