/*
 * Measures grooves on a grid whose lines cycle through a fixed number of slots, and imposes them
 * on notes. gridPlace gives a position's line and residual, and slotOf folds that line onto a
 * slot. measureGroove averages residuals and strengths per slot, and grooveNote moves one note by
 * its slot's offset.
 */
#include "engine/rhythm/Groove.h"

#include "engine/model/AudioAsset.h"
#include "engine/model/SaturatingArithmetic.h"
#include "engine/model/SessionRecords.h"
#include "engine/rhythm/OnsetDetector.h"
#include "engine/rhythm/RhythmAccess.h"

#include <algorithm>
#include <cmath>

namespace quenlar::engine {
namespace {

// The grid line a position belongs to: (t + g / 2) / g, both divisions cut
// toward zero; in 128 bits, so no position or step overflows.
struct GridPlace {
    __int128 line = 0;
    __int128 residual = 0; // position minus the line's position
};

GridPlace gridPlace(std::int64_t t, std::int64_t grid) {
    const __int128 line = (static_cast<__int128>(t) + grid / 2) / grid;
    return {line, static_cast<__int128>(t) - line * grid};
}

std::size_t slotOf(__int128 line, std::size_t slots) {
    const auto n = static_cast<__int128>(slots);
    // The line may be negative and % keeps its sign, so n is added back: line -1 with 16 slots
    // lands in slot 15. slots must be at least 1.
    return static_cast<std::size_t>(((line % n) + n) % n);
}

// sum / count rounded to the nearest integer, halves away from zero, exactly.
std::int64_t roundedMean(__int128 sum, std::int64_t count) {
    __int128 q = sum / count;
    const __int128 r = sum % count;
    // A remainder of at least half the count moves the quotient one further from zero: 7 / 2 gives
    // 4, and -7 / 2 gives -4.
    if (2 * (r < 0 ? -r : r) >= count)
        q += sum < 0 ? -1 : 1;
    return static_cast<std::int64_t>(q);
}

// t + share * delta rounded, halves away from zero, held to int64.
std::int64_t movedBy(std::int64_t t, double share, __int128 delta) {
    return roundedInt64(std::fma(static_cast<double>(delta), share, static_cast<double>(t)));
}

} // namespace

std::vector<GrooveHit> audioHits(const AudioAsset& asset, std::int64_t offset, std::int64_t length,
                                 double sensitivity, double sampleRate) {
    // 20 ms of frames, cut toward zero: 960 at 48 kHz.
    const auto span = static_cast<std::int64_t>(sampleRate * 0.02);
    const int channels = asset.numChannels();
    std::vector<GrooveHit> hits;
    for (const std::int64_t onset : detectOnsets(asset, offset, length, sensitivity)) {
        const std::int64_t p = saturatingAdd(offset, onset);
        // The peak window stops at the asset's end, so an onset at or past that end gets strength
        // 0.
        const std::int64_t to = std::min(saturatingAdd(p, span), asset.numFrames());
        float peak = 0.0f;
        for (int c = 0; c < channels; ++c)
            for (std::int64_t j = std::max<std::int64_t>(p, 0); j < to; ++j)
                peak = std::max(peak, std::abs(asset.channel(c)[j]));
        hits.push_back({onset, peak});
    }
    return hits;
}

GroovePattern measureGroove(const std::vector<GrooveHit>& hits, std::int64_t grid, int slots) {
    const auto count = static_cast<std::size_t>(slots);
    std::vector<__int128> residualSum(count, 0);
    std::vector<double> strengthSum(count, 0.0);
    GroovePattern out;
    out.hitCounts.assign(count, 0);
    double total = 0.0;
    for (const GrooveHit& hit : hits) {
        const GridPlace place = gridPlace(hit.position, grid);
        const std::size_t s = slotOf(place.line, count);
        residualSum[s] += place.residual;
        strengthSum[s] += hit.strength;
        ++out.hitCounts[s];
        total += hit.strength;
    }
    const double mean = hits.empty() ? 0.0 : total / static_cast<double>(hits.size());
    double oddResiduals = 0.0;
    int oddSlots = 0;
    for (std::size_t s = 0; s < count; ++s) {
        const std::int64_t n = out.hitCounts[s];
        out.offsets.push_back(n > 0 ? roundedMean(residualSum[s], n) : 0);
        // A slot whose hits average 90 against an overall mean of 100 gets 0.9. An empty slot, or
        // hits that all have strength 0, give 1.0.
        out.velocities.push_back(n > 0 && mean > 0.0 ? roundedTo(strengthSum[s] / n / mean, 3) : 1.0);
        if (s % 2 == 1 && n > 0) {
            oddResiduals += static_cast<double>(residualSum[s]) / static_cast<double>(n);
            ++oddSlots;
        }
    }
    // Only odd slots with hits count: grid 1000 with mean residuals 100 in slot 1 and 200 in slot
    // 3 gives 15.0. With no such slot, swing stays 0.
    if (oddSlots > 0)
        out.swingPercent = roundedTo(oddResiduals / oddSlots / static_cast<double>(grid) * 100.0, 1);
    return out;
}

void grooveNote(NoteRecord& note, std::int64_t grid, const std::vector<std::int64_t>& offsets,
                const std::vector<double>& factors, const GrooveAmounts& amounts) {
    const GridPlace place = gridPlace(note.startSample, grid);
    const std::size_t s = slotOf(place.line, offsets.size());
    std::int64_t t = note.startSample;
    if (amounts.quantizeFirst > 0.0)
        t = movedBy(t, amounts.quantizeFirst, -place.residual);
    note.startSample = std::clamp<std::int64_t>(movedBy(t, amounts.strength, offsets[s]), 0, kMaxSamplePosition);
    if (amounts.velocityStrength > 0.0 && s < factors.size()) {
        const double v = note.velocity;
        // Blends between the velocity and its scaled value: 100 with factor 0.8 at strength 0.5
        // gives 90.
        const std::int64_t scaled = roundedInt64(v + amounts.velocityStrength * (factors[s] * v - v));
        note.velocity = static_cast<int>(std::clamp<std::int64_t>(scaled, 1, 127));
    }
}

} // namespace quenlar::engine
