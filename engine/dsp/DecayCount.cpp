#include "engine/dsp/DecayCount.h"

#include "engine/dsp/IDsp.h"

#include <algorithm>
#include <cmath>

namespace quenlar::engine {

namespace {

// Room for the double-precision logarithms of the bounds (their error is far
// below a step).
constexpr std::int64_t kSlack = 2;

bool decays(float factor) { return factor >= 0.0f && factor < 1.0f; }

constexpr double kUnitRoundoff = 0x1p-24;

} // namespace

DecayCount::DecayCount(float factor, float floor) : factor(factor), floor(floor) {
    if (decays(factor) && factor > 0.0f) {
        fastest = std::log(static_cast<double>(factor)) + std::log1p(-kUnitRoundoff);
        slowest = std::log(static_cast<double>(factor)) + std::log1p(kUnitRoundoff);
    }
}

std::int64_t DecayCount::exact(float from) {
    if (!(from >= floor))
        return 1; // the first product is no larger than `from`
    if (!decays(factor))
        return IDsp::kSoundsOn;
    if (const auto found = counted.find(from); found != counted.end())
        return found->second;
    std::int64_t steps = 0;
    float x = from;
    do {
        const float next = x * factor;
        ++steps;
        if (next == x && !(next < floor)) {
            steps = IDsp::kSoundsOn; // rounding holds it: it never ends
            break;
        }
        x = next;
    } while (!(x < floor));
    counted.emplace(from, steps);
    return steps;
}

NoteSound::Span DecayCount::bounds(float from) const {
    if (!(from >= floor))
        return {1, 1};
    if (const auto found = counted.find(from); found != counted.end())
        return {found->second, found->second};
    if (!decays(factor) || factor == 0.0f)
        return decays(factor) ? NoteSound::Span{1, 1} : NoteSound::Span{IDsp::kSoundsOn, IDsp::kSoundsOn};
    const double span = std::log(static_cast<double>(floor) / static_cast<double>(from)); // <= 0
    // x_k >= from * e^(k fastest) >= floor while k <= span / fastest: not ended there.
    const double notBefore = std::floor(span / fastest) + 1.0 - static_cast<double>(kSlack);
    const std::int64_t least = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::max(notBefore, 1.0)));
    if (!(slowest < 0.0))
        return {least, IDsp::kSoundsOn};
    // x_k <= from * e^(k slowest) < floor once k > span / slowest: ended by then.
    const double by = std::floor(span / slowest) + 1.0 + static_cast<double>(kSlack);
    const std::int64_t most = by >= 9.0e18 ? IDsp::kSoundsOn : static_cast<std::int64_t>(by);
    return {least, std::max(least, most)};
}

} // namespace quenlar::engine
