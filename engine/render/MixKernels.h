#pragma once
// Real-time code (audio thread and mix workers): the mixer's inner loops over
// sample buffers, four samples at a time where SSE2 is there. Every kernel
// gives exactly the results of its plain loop, written beside it: the same IEEE
// operations on each sample in the same order (no fused multiply-add), and
// maxima that skip NaNs as std::max(peak, |x|) does.

#include <cmath>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quenlar::engine::kernels {

#if defined(__SSE2__)
namespace detail {

inline __m128 absOf(__m128 v) noexcept { return _mm_and_ps(v, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF))); }

// max(|v|, acc) lane by lane; a NaN lane of v leaves acc (maxps returns its
// second operand when either is NaN), as std::max(acc, |x|) does.
inline __m128 maxAbs(__m128 v, __m128 acc) noexcept { return _mm_max_ps(absOf(v), acc); }

// The largest lane; lanes are never NaN here.
inline float largestLane(__m128 v) noexcept {
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, v);
    float m = lanes[0];
    for (int k = 1; k < 4; ++k)
        m = m < lanes[k] ? lanes[k] : m;
    return m;
}

} // namespace detail
#endif

// max over i of |x[i]|, NaNs skipped; 0 when n < 1 or every sample is NaN.
// Plain loop: peak = std::max(peak, std::fabs(x[i])).
inline float peakAbs(const float* x, std::int64_t n) noexcept {
    std::int64_t i = 0;
    float peak = 0.0f;
#if defined(__SSE2__)
    if (n >= 8) {
        __m128 a = _mm_setzero_ps();
        __m128 b = _mm_setzero_ps();
        for (; i + 8 <= n; i += 8) {
            a = detail::maxAbs(_mm_loadu_ps(x + i), a);
            b = detail::maxAbs(_mm_loadu_ps(x + i + 4), b);
        }
        peak = detail::largestLane(_mm_max_ps(a, b));
    }
#endif
    for (; i < n; ++i) {
        const float v = std::fabs(x[i]);
        peak = peak < v ? v : peak;
    }
    return peak;
}

// True when |x[i]| > threshold for some i (a NaN never is). Looks at 64
// samples at a time, so a loud start answers early.
inline bool anyAbsAbove(const float* x, std::int64_t n, float threshold) noexcept {
    for (std::int64_t i = 0; i < n; i += 64) {
        const std::int64_t len = n - i < 64 ? n - i : 64;
        if (peakAbs(x + i, len) > threshold)
            return true;
    }
    return false;
}

// dst[i] += k * src[i].
inline void addScaled(float* dst, const float* src, std::int64_t n, float k) noexcept {
    std::int64_t i = 0;
#if defined(__SSE2__)
    const __m128 kv = _mm_set1_ps(k);
    for (; i + 4 <= n; i += 4)
        _mm_storeu_ps(dst + i, _mm_add_ps(_mm_loadu_ps(dst + i), _mm_mul_ps(kv, _mm_loadu_ps(src + i))));
#endif
    for (; i < n; ++i)
        dst[i] += k * src[i];
}

// dstL[i] += k * srcL[i] and dstR[i] += k * srcR[i] in one loop: a stereo
// clip read from memory as two streams at once, which keeps more loads in flight.
inline void addScaledPair(float* dstL, const float* srcL, float* dstR, const float* srcR, std::int64_t n,
                          float k) noexcept {
    std::int64_t i = 0;
#if defined(__SSE2__)
    const __m128 kv = _mm_set1_ps(k);
    for (; i + 4 <= n; i += 4) {
        _mm_storeu_ps(dstL + i, _mm_add_ps(_mm_loadu_ps(dstL + i), _mm_mul_ps(kv, _mm_loadu_ps(srcL + i))));
        _mm_storeu_ps(dstR + i, _mm_add_ps(_mm_loadu_ps(dstR + i), _mm_mul_ps(kv, _mm_loadu_ps(srcR + i))));
    }
#endif
    for (; i < n; ++i) {
        dstL[i] += k * srcL[i];
        dstR[i] += k * srcR[i];
    }
}

// dst[i] = 0.0f + k * src[i]: what a cleared buffer holds after addScaled
// (a negative zero product becomes +0).
inline void setScaled(float* dst, const float* src, std::int64_t n, float k) noexcept {
    std::int64_t i = 0;
#if defined(__SSE2__)
    const __m128 kv = _mm_set1_ps(k);
    const __m128 zero = _mm_setzero_ps();
    for (; i + 4 <= n; i += 4)
        _mm_storeu_ps(dst + i, _mm_add_ps(zero, _mm_mul_ps(kv, _mm_loadu_ps(src + i))));
#endif
    for (; i < n; ++i)
        dst[i] = 0.0f + k * src[i];
}

// dst[i] += k * src[i] (dst may be null: nothing is added) and returns
// peakAbs(src, n): one pass over src for a strip's sum and its meter.
inline float addScaledPeak(float* dst, const float* src, std::int64_t n, float k) noexcept {
    if (dst == nullptr)
        return peakAbs(src, n);
    std::int64_t i = 0;
    float peak = 0.0f;
#if defined(__SSE2__)
    if (n >= 4) {
        const __m128 kv = _mm_set1_ps(k);
        __m128 acc = _mm_setzero_ps();
        for (; i + 4 <= n; i += 4) {
            const __m128 s = _mm_loadu_ps(src + i);
            acc = detail::maxAbs(s, acc);
            _mm_storeu_ps(dst + i, _mm_add_ps(_mm_loadu_ps(dst + i), _mm_mul_ps(kv, s)));
        }
        peak = detail::largestLane(acc);
    }
#endif
    for (; i < n; ++i) {
        const float v = std::fabs(src[i]);
        peak = peak < v ? v : peak;
        dst[i] += k * src[i];
    }
    return peak;
}

// dst[i] += ((from + span * float(first + i + 1) / count) * k) * src[i]: the
// samples first .. first + n - 1 of a gain ramp that reaches from + span at
// the last of `count` samples (dst and src point at sample `first`), so a
// block summed in pieces gets the very values of the whole.
inline void addRampedFrom(float* dst, const float* src, std::int64_t n, float from, float span, float count,
                          float k, std::int64_t first) noexcept {
    std::int64_t i = 0;
#if defined(__SSE2__)
    const __m128 fromV = _mm_set1_ps(from);
    const __m128 spanV = _mm_set1_ps(span);
    const __m128 countV = _mm_set1_ps(count);
    const __m128 kv = _mm_set1_ps(k);
    const __m128 four = _mm_set1_ps(4.0f);
    // Sample numbers as floats, exact up to 2^24 as their conversions are.
    const float f = static_cast<float>(first);
    __m128 index = _mm_setr_ps(f + 1.0f, f + 2.0f, f + 3.0f, f + 4.0f);
    for (; i + 4 <= n && first + i + 4 <= (std::int64_t{1} << 24); i += 4) {
        const __m128 g = _mm_add_ps(fromV, _mm_div_ps(_mm_mul_ps(spanV, index), countV));
        const __m128 add = _mm_mul_ps(_mm_mul_ps(g, kv), _mm_loadu_ps(src + i));
        _mm_storeu_ps(dst + i, _mm_add_ps(_mm_loadu_ps(dst + i), add));
        index = _mm_add_ps(index, four);
    }
#endif
    for (; i < n; ++i) {
        const float g = from + span * static_cast<float>(first + i + 1) / count;
        dst[i] += g * k * src[i];
    }
}

// dst[i] += ((from + span * float(i + 1) / count) * k) * src[i]: a gain ramp
// that reaches from + span at the last of `count` samples.
inline void addRamped(float* dst, const float* src, std::int64_t n, float from, float span, float count,
                      float k) noexcept {
    addRampedFrom(dst, src, n, from, span, count, k, 0);
}

// dst[i] = (a[i] + b[i]) * 0.5f into both a and b: a stereo pair folded to mono.
inline void foldToMono(float* a, float* b, std::int64_t n) noexcept {
    std::int64_t i = 0;
#if defined(__SSE2__)
    const __m128 half = _mm_set1_ps(0.5f);
    for (; i + 4 <= n; i += 4) {
        const __m128 v = _mm_mul_ps(_mm_add_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)), half);
        _mm_storeu_ps(a + i, v);
        _mm_storeu_ps(b + i, v);
    }
#endif
    for (; i < n; ++i) {
        const float v = (a[i] + b[i]) * 0.5f;
        a[i] = v;
        b[i] = v;
    }
}

} // namespace quenlar::engine::kernels
