#pragma once
// Stripping silence: finding the silent stretches of audio clips in blocks of
// 64 samples, and cutting each clip into the pieces that hold sound, with short
// fades at the new edges and crossfades where pieces nearly touch.
// Main thread, core mutex held.

#include "engine/command/Command.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace quenlar::engine {

struct AudioAsset;

// A clip-relative range [start, end).
struct KeepRange {
    std::int64_t start = 0;
    std::int64_t end = 0;
    bool operator==(const KeepRange&) const = default;
};

// What stripping keeps of one clip: the ranges that hold sound, widened by the
// pad and merged, and how many silent runs were long enough to count.
struct SilencePlan {
    std::vector<KeepRange> keep;
    std::int64_t runs = 0;
};

// The plan for the `length` samples of `asset` from `offset`: silent runs of
// whole 64-sample blocks (a block is silent when no sample of any channel
// exceeds `threshold` in magnitude) of at least `minSilence` samples are cut
// out, keeping `pad` samples of each side. Empty when no run counts.
std::optional<SilencePlan> planSilence(const AudioAsset& asset, std::int64_t offset, std::int64_t length,
                                       double threshold, std::int64_t minSilence, std::int64_t pad);

bool stripSilence(CommandContext& ctx);

} // namespace quenlar::engine
