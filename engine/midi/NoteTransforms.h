#pragma once
// Quantising a MIDI clip's note starts and the note transforms (transpose,
// scale, humanize, velocity, legato, arpeggiate), with the pure helpers they
// are built from. Main thread, with the core mutex held.

#include "engine/command/Command.h"
#include "engine/operations/PitchClasses.h"

#include <array>
#include <cstdint>
#include <random>

namespace quenlar::engine {

// One row of the scale table: semitone offsets above the root, ascending.
struct ScaleEntry {
    const char* name;
    std::array<int, 12> intervals;
    int count;
};

// The row of that exact (case-sensitive) name, or null.
const ScaleEntry* findScale(const std::string& name);
// The nearest pitch of the scale on `root` (0..11); halfway goes down; 0..127.
int snapToScale(int pitch, int root, const ScaleEntry& scale);
// One draw of rng mapped into -amount..amount by remainder (amount >= 0).
std::int64_t seededJitter(std::mt19937& rng, std::int64_t amount);
// The start a note moves to on grid g with strength s (0..1), kept in 0..clipLength-1.
std::int64_t quantizedStart(std::int64_t start, std::int64_t grid, double strength, std::int64_t clipLength);

// The most notes one arpeggiate call may make.
inline constexpr std::int64_t kMaxArpeggioNotes = 1'000'000;

bool quantizeClip(CommandContext& ctx);
bool transformNotes(CommandContext& ctx);

} // namespace quenlar::engine
