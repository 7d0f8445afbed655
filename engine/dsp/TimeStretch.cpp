#include "engine/dsp/TimeStretch.h"

#include "engine/dsp/DspMath.h"
#include "engine/dsp/KernelPath.h"

#include <cmath>
#include <new>

namespace quenlar::engine {
namespace {

constexpr int kWindow = 2048;
constexpr int kHop = 512;          // synthesis hop: output samples between windows
constexpr int kSearch = 256;       // candidates lie within +-kSearch of the nominal position
constexpr int kSearchStep = 8;
constexpr int kScoreStride = 4;    // the score reads every fourth sample of kHop
constexpr std::int64_t kMaxFrames = std::int64_t{1} << 40;

// The Hann window of this thread, 0 at both ends; filled on first use.
const std::vector<float>& hannWindow() {
    thread_local std::vector<float> window;
    if (window.size() != static_cast<std::size_t>(kWindow)) {
        window.resize(kWindow);
        for (int i = 0; i < kWindow; ++i)
            window[static_cast<std::size_t>(i)] =
                0.5f - 0.5f * std::cos(static_cast<float>(kTwoPi * i / (kWindow - 1)));
    }
    return window;
}

// Source sample at p; 0 outside the source.
inline float at(const StretchSource& src, std::int64_t p) {
    return p >= 0 && p < src.frames ? src.samples[p] : 0.0f;
}

// Whether [p, p + n) lies inside the source, so reads need no check.
inline bool inside(const StretchSource& src, std::int64_t p, std::int64_t n) {
    return p >= 0 && p <= src.frames - n;
}

// p + q held to a range where adding window offsets cannot overflow; such a
// position lies far outside any source and reads as 0.
inline std::int64_t offsetBy(std::int64_t p, std::int64_t q) {
    constexpr std::int64_t limit = std::int64_t{1} << 62;
    const std::int64_t sum = (p > limit ? limit : p < -limit ? -limit : p) + q;
    return sum > limit ? limit : sum < -limit ? -limit : sum;
}

// The similarity of the source at c with the reference: the sum of
// ref[j] x s[c + j] over every fourth j of one hop, fused multiply-adds in float.
QUENLAR_KERNEL_BODY float similarity(const StretchSource& src, const float* ref, std::int64_t c) {
    float score = 0.0f;
    if (inside(src, c, kHop)) {
        const float* s = src.samples + c;
        for (int j = 0; j < kHop; j += kScoreStride)
            score = std::fma(ref[j], s[j], score);
    } else {
        for (int j = 0; j < kHop; j += kScoreStride)
            score = std::fma(ref[j], at(src, c + j), score);
    }
    return score;
}

} // namespace

std::int64_t stretchedLength(std::int64_t n, double r) {
    if (!(r > 0.0) || !std::isfinite(r))
        throw std::bad_alloc();
    const double length = std::round(r * static_cast<double>(n)); // halves away from zero
    if (!(length >= 1.0))
        return 1;
    if (length > static_cast<double>(kMaxFrames))
        throw std::bad_alloc();
    return static_cast<std::int64_t>(length);
}

void repitchChannel(const StretchSource& src, std::int64_t a, double r, float* out, std::int64_t m) {
    for (std::int64_t j = 0; j < m; ++j) {
        const double p = static_cast<double>(j) / r;
        const auto i = static_cast<std::int64_t>(p);
        const float f = static_cast<float>(p - static_cast<double>(i));
        const std::int64_t k = offsetBy(a, i);
        out[static_cast<std::size_t>(j)] = at(src, k) * (1.0f - f) + at(src, offsetBy(k, 1)) * f;
    }
}

namespace {

// The overlap-add of warpChannel, compiled in both kernel forms (KernelPath.h).
QUENLAR_KERNEL_BODY void warp(const StretchSource& src, std::int64_t a, double r, float* out, std::int64_t m) {
    const std::vector<float>& w = hannWindow();
    const std::size_t total = static_cast<std::size_t>(m) + kWindow;
    std::vector<float> sum(total, 0.0f);
    std::vector<float> norm(total, 1e-6f);
    std::vector<float> ref(kHop, 0.0f);
    const double analysisHop = static_cast<double>(kHop) / r;

    std::int64_t prev = 0;
    for (std::int64_t k = 0; kHop * k < m; ++k) {
        const auto nominal = static_cast<std::int64_t>(analysisHop * static_cast<double>(k));
        std::int64_t best = nominal;
        if (k > 0) {
            // The reference: the source that followed the previous window's first hop.
            const std::int64_t refStart = offsetBy(offsetBy(a, prev), kHop);
            for (int j = 0; j < kHop; j += kScoreStride)
                ref[static_cast<std::size_t>(j)] = at(src, refStart + j);
            float bestScore = -1e30f;
            for (std::int64_t c = nominal - kSearch; c <= nominal + kSearch; c += kSearchStep) {
                const float score = similarity(src, ref.data(), offsetBy(a, c));
                if (score > bestScore) { // the earliest of equal scores stays
                    bestScore = score;
                    best = c;
                }
            }
        }
        const std::int64_t from = offsetBy(a, best);
        float* o = sum.data() + kHop * k;
        float* n = norm.data() + kHop * k;
        if (inside(src, from, kWindow)) {
            const float* s = src.samples + from;
            for (int j = 0; j < kWindow; ++j) {
                o[j] += s[j] * w[static_cast<std::size_t>(j)];
                n[j] += w[static_cast<std::size_t>(j)];
            }
        } else {
            for (int j = 0; j < kWindow; ++j) {
                o[j] += at(src, from + j) * w[static_cast<std::size_t>(j)];
                n[j] += w[static_cast<std::size_t>(j)];
            }
        }
        prev = best;
    }
    for (std::int64_t i = 0; i < m; ++i)
        out[static_cast<std::size_t>(i)] = sum[static_cast<std::size_t>(i)] / norm[static_cast<std::size_t>(i)];
}

} // namespace

void warpChannel(const StretchSource& src, std::int64_t a, double r, float* out, std::int64_t m) {
    inKernelForm<warp>(src, a, r, out, m);
}

void repitchChannel(const StretchSource& src, std::int64_t a, double r, std::vector<float>& out) {
    repitchChannel(src, a, r, out.data(), static_cast<std::int64_t>(out.size()));
}

void warpChannel(const StretchSource& src, std::int64_t a, double r, std::vector<float>& out) {
    warpChannel(src, a, r, out.data(), static_cast<std::int64_t>(out.size()));
}

} // namespace quenlar::engine
