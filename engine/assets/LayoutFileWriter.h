#pragma once
// An asset cache file's layout (AssetCacheFile) written in place by a decode:
// each piece of a channel's samples goes from the decode's small, reused
// buffer straight to its place in the open file (a positioned write), so the
// samples pass through no buffer of the asset's size and each page of the file
// is written once. Channel c lies at c x capacity frames; the capacity is the
// length the decode plans for, so a sound file's channels never move. Audio
// running longer moves them apart (reserve), audio ending shorter moves them
// together (finish), and the header is written last, so a file cut off on the
// way never holds a valid header.
// (Writing through a shared mapping of the file instead took three to four
// times as long here: every page faulted in on its own.)
// The checker's child: plan, reserve and finish on one thread; write from
// several (each channel from one thread at a time, between reserves).
// Signs of progress (DecodeProgress) while channels are moved.

#include <atomic>
#include <cstdint>

namespace quenlar::engine {

class LayoutFileWriter {
public:
    // The file open for writing (and reading) on `fd`, the caller's, for `channels` channels.
    LayoutFileWriter(int fd, int channels);
    LayoutFileWriter(const LayoutFileWriter&) = delete;
    LayoutFileWriter& operator=(const LayoutFileWriter&) = delete;

    // Plans for `frames` frames per channel (at least 1). False when the layout
    // would not fit a 64-bit size.
    bool plan(std::int64_t frames);
    // Room for each channel's frames up to `frames`, the first `filled` of each
    // kept: a capacity below `frames` grows (at least doubling), each channel's
    // filled frames moving to their new place. False when the file cannot be
    // read or written, or the layout would not fit a 64-bit size.
    bool reserve(std::int64_t frames, std::int64_t filled);
    std::int64_t capacity() const noexcept { return capacityFrames; }

    // Writes `count` samples of channel c from frame `at` (within the capacity).
    // False when the write fails (a full disk).
    bool write(int c, std::int64_t at, const float* samples, std::int64_t count) const;

    // Ends the file at `frames` frames per channel (all of them written) at
    // `sampleRate`: the channels moved together when fewer than the capacity,
    // the file cut to the layout's size and the header written. False on any
    // failure.
    bool finish(std::int64_t frames, double sampleRate);

    // Whether a write or resize failed because the file would pass the
    // process's file-size limit (EFBIG; RLIMIT_FSIZE with SIGXFSZ ignored).
    bool passedSizeLimit() const noexcept { return overLimit.load(std::memory_order_relaxed); }

private:
    // Notes a failure for the file-size limit; returns `ok`. On the failing thread, right after the call.
    bool noted(bool ok) const noexcept;
    std::int64_t offsetOf(int c, std::int64_t frame, std::int64_t capacity) const noexcept;
    bool move(std::int64_t to, std::int64_t from, std::int64_t bytes) const;

    const int fd;
    const int channels;
    std::int64_t capacityFrames = -1;
    // Written by whichever writing thread meets the limit; read by the planning thread after the writes.
    mutable std::atomic<bool> overLimit{false};
};

} // namespace quenlar::engine
