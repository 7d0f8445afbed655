#pragma once
// Grooves: the timing and accent pattern of hits measured against a regular
// grid of slots that repeat, and the same pattern imposed on notes. Grid
// lines count from a clip's first sample. Pure functions; main thread.

#include <cstdint>
#include <vector>

namespace quenlar::engine {

struct AudioAsset;
struct NoteRecord;

// A played event: a clip-relative position and how strong it was.
struct GrooveHit {
    std::int64_t position = 0;
    double strength = 0.0;
};

// A groove as the extraction reports it (rounded), one entry per slot.
struct GroovePattern {
    std::vector<std::int64_t> offsets;   // mean distance of the slot's hits from their line
    std::vector<double> velocities;      // mean strength of the slot over the mean of all hits
    std::vector<std::int64_t> hitCounts;
    double swingPercent = 0.0;           // mean offset of the odd slots, in percent of the grid step
};

// How much of a groove applyGroove makes, each held to 0..1.
struct GrooveAmounts {
    double strength = 1.0;
    double velocityStrength = 0.0;
    double quantizeFirst = 0.0;
};

// The hits of an audio range: one per onset, as strong as the largest absolute
// sample of any channel in the 20 ms that follow it.
std::vector<GrooveHit> audioHits(const AudioAsset& asset, std::int64_t offset, std::int64_t length,
                                 double sensitivity, double sampleRate);

// The groove of the hits on a grid of step `grid` (>= 1) with `slots` (>= 1)
// slots. A hit belongs to its nearest line, and half a step after a line to the next.
GroovePattern measureGroove(const std::vector<GrooveHit>& hits, std::int64_t grid, int slots);

// Moves the note by the offset of its slot (`offsets` not empty), after
// drawing it toward its grid line by `quantizeFirst`, and scales its velocity
// by the slot's factor where `factors` has one. The start stays within 0 and
// the largest sample position, where a project reads it back unchanged.
void grooveNote(NoteRecord& note, std::int64_t grid, const std::vector<std::int64_t>& offsets,
                const std::vector<double>& factors, const GrooveAmounts& amounts);

} // namespace quenlar::engine
