#pragma once
// Shared between the control thread (writer, under the core mutex) and the
// audio thread (reader): lock-free, allocation-free.

#include <atomic>
#include <cstdint>

namespace quenlar::engine {

// The metronome's beat grid as the audio thread uses it: segment k covers the
// timeline from its start to the next segment's start.
struct TempoGrid {
    static constexpr int kMaxSegments = 64;
    int count = 1;
    std::int64_t start[kMaxSegments] = {};
    double samplesPerBeat[kMaxSegments] = {}; // 0 (or less): no beat clicks in that segment
    double beatsAtStart[kMaxSegments] = {};
    int numerator = 4;
    double sampleRate = 44100.0;
};

// The beat grid behind a sequence lock. The control thread writes whole grids;
// the audio thread copies the grid out only when it is not being written, so it
// never places beats from a mixture of an old and a new grid, and keeps its
// last consistent copy when a write is in progress.
class TempoTable {
public:
    TempoTable();

    // Control thread (one writer at a time, under the core mutex).
    void publish(const TempoGrid& grid) noexcept;

    // Audio thread: copies the grid into `copy` when it changed since `seenVersion`
    // and no write is in progress; returns true when `copy` was replaced.
    bool refresh(TempoGrid& copy, std::uint32_t& seenVersion) const noexcept;

    // Any thread: a consistent copy, retrying while a write is in progress.
    TempoGrid read() const noexcept;

private:
    bool tryRead(TempoGrid& out, std::uint32_t& version) const noexcept;

    // Even: stable; odd: a write is in progress. Written by the control thread.
    std::atomic<std::uint32_t> sequence{0};
    std::atomic<int> count{1};
    std::atomic<std::int64_t> start[TempoGrid::kMaxSegments];
    std::atomic<double> samplesPerBeat[TempoGrid::kMaxSegments];
    std::atomic<double> beatsAtStart[TempoGrid::kMaxSegments];
    std::atomic<int> numerator{4};
    std::atomic<double> sampleRate{44100.0};
};

} // namespace quenlar::engine
