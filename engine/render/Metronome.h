#pragma once
// Real-time code (audio thread): no lock, no allocation.

#include <cstdint>

namespace quenlar::engine {

struct TempoGrid;

// Sample n (n >= 0) of a click of `sound` (0 beep, 1 click, 2 wood, 3 cowbell;
// others sound as beep), accented or normal, at `sampleRate`.
float clickVoice(int sound, bool accent, std::int64_t n, double sampleRate) noexcept;

// Length in samples of a click of `sound` at `sampleRate`; silent afterwards.
std::int64_t clickLength(int sound, double sampleRate) noexcept;

// Where clicks go: the main pair, either side possibly absent, at `level`
// (metronome gain x 0.35).
struct ClickOut {
    float* left = nullptr;
    float* right = nullptr;
    float level = 0.0f;
};

// Beat clicks for the timeline positions p .. p + n - 1 on `grid`. A segment whose
// beat length is not a positive finite number clicks nothing.
void addBeatClicks(const TempoGrid& grid, int sound, std::int64_t p, std::int64_t n, const ClickOut& out) noexcept;

// Count-in clicks for the first m samples of a block: `elapsed` samples of the
// count-in have already run; beats are `samplesPerBeat` long (nothing when that is
// not a positive finite number); the accent falls on multiples of `numerator`.
void addCountInClicks(int sound, double sampleRate, int numerator, double samplesPerBeat, std::int64_t elapsed,
                      std::int64_t m, const ClickOut& out) noexcept;

// The accent rule: beat indices that are multiples of the numerator; with a
// numerator below 1 only beat 0.
bool accentedBeat(std::int64_t beatIndex, int numerator) noexcept;

} // namespace quenlar::engine
