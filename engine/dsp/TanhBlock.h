#pragma once
// Hyperbolic tangent of a block of floats, eight at a time. Real-time safe: no
// allocation, no locks.
//
// The result is the C library's tanhf bit for bit: the same algorithm (tanh from
// expm1 on |x|, expm1 by reduction modulo ln 2 and a rational approximation,
// as in the classic single-precision libm), step for step in the same float
// operations, with every branch turned into a per-lane selection. Compiled with
// -ffp-contract=off, as the rest of engine/dsp, so nothing is fused.

#include "engine/dsp/KernelPath.h"

#include <cstdint>
#include <cstring>

// Eight-lane values never cross a call that is not inlined, so the vector ABI
// does not matter here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace quenlar::engine {

namespace tanh_detail {

typedef float F8 __attribute__((vector_size(32)));
typedef std::int32_t I8 __attribute__((vector_size(32)));

QUENLAR_KERNEL_BODY F8 splat(float v) { return F8{v, v, v, v, v, v, v, v}; }
QUENLAR_KERNEL_BODY I8 splat(std::int32_t v) { return I8{v, v, v, v, v, v, v, v}; }
QUENLAR_KERNEL_BODY F8 asFloat(I8 v) { return (F8)v; }
QUENLAR_KERNEL_BODY I8 asInt(F8 v) { return (I8)v; }
QUENLAR_KERNEL_BODY F8 select(I8 mask, F8 a, F8 b) { return asFloat((mask & asInt(a)) | (~mask & asInt(b))); }
QUENLAR_KERNEL_BODY I8 select(I8 mask, I8 a, I8 b) { return (mask & a) | (~mask & b); }

// expm1f(a) for the arguments tanhf gives it: a in [2, 44) or a in (-2, 0).
QUENLAR_KERNEL_BODY F8 expm1(F8 a) {
    const F8 one = splat(1.0f);
    const I8 bits = asInt(a);
    const I8 hx = bits & splat(0x7fffffff);
    const I8 negative = bits < splat(0);

    // Reduction: a = k ln2 + x, with c the rounding error of x.
    const F8 lnHi = splat(6.9313812256e-01f);
    const F8 lnLo = splat(9.0580006145e-06f);
    const I8 nearOne = hx < splat(0x3F851592); // |a| < 1.5 ln2: k = +-1
    const I8 kRounded = __builtin_convertvector(
        splat(1.4426950216e+00f) * a + select(negative, splat(-0.5f), splat(0.5f)), I8);
    const F8 tk = __builtin_convertvector(kRounded, F8);
    const F8 hiFar = a - tk * lnHi;
    const F8 loFar = tk * lnLo;
    const F8 hiNear = select(negative, a + lnHi, a - lnHi);
    const F8 loNear = select(negative, -lnLo, lnLo);
    const I8 reduced = hx > splat(0x3eb17218); // |a| > 0.5 ln2
    const F8 hi = select(nearOne, hiNear, hiFar);
    const F8 lo = select(nearOne, loNear, loFar);
    const F8 xr = hi - lo;
    const F8 c = (hi - xr) - lo;
    const I8 k = select(reduced, select(nearOne, select(negative, splat(-1), splat(1)), kRounded), splat(0));
    const F8 x = select(reduced, xr, a);

    // Rational approximation on the primary range.
    const F8 hfx = splat(0.5f) * x;
    const F8 hxs = x * hfx;
    const F8 r1 = one + hxs * (splat(-3.3333335072e-02f) +
                               hxs * (splat(1.5873016091e-03f) +
                                      hxs * (splat(-7.9365076090e-05f) +
                                             hxs * (splat(4.0082177293e-06f) + hxs * splat(-2.0109921195e-07f)))));
    const F8 t = splat(3.0f) - r1 * hfx;
    const F8 e0 = hxs * ((r1 - t) / (splat(6.0f) - x * t));

    const F8 unreduced = x - (x * e0 - hxs);
    F8 e = (x * (e0 - c) - c);
    e -= hxs;
    const F8 minusOne = splat(0.5f) * (x - e) - splat(0.5f);
    const I8 exponent = k << 23;
    // k <= -2 or k > 56: 2^k (1 - (e - x)) - 1.
    const F8 wide = asFloat(asInt(one - (e - x)) + exponent) - one;
    // 2 <= k < 23: 2^k ((1 - 2^-k) - (e - x)).
    const I8 kSmall = select(k < splat(0), splat(0), select(k < splat(23), k, splat(23)));
    const F8 small = asFloat(asInt(asFloat(splat(0x3f800000) - (splat(0x1000000) >> kSmall)) - (e - x)) + exponent);
    // 23 <= k <= 56: 2^k ((x - (e + 2^-k)) + 1).
    const I8 kLarge = select(k < splat(23), splat(23), select(k > splat(56), splat(56), k));
    F8 large = x - (e + asFloat((splat(0x7f) - kLarge) << 23));
    large += one;
    const F8 largeScaled = asFloat(asInt(large) + exponent);

    F8 y = select(k < splat(23), small, largeScaled);
    y = select((k <= splat(-2)) | (k > splat(56)), wide, y);
    y = select(k == splat(-1), minusOne, y);
    y = select(k == splat(0), unreduced, y);
    // |a| < 2^-25: a itself.
    return select(hx < splat(0x33000000), a, y);
}

// tanhf of eight lanes.
QUENLAR_KERNEL_BODY F8 tanh8(F8 v) {
    const F8 one = splat(1.0f);
    const F8 two = splat(2.0f);
    const I8 bits = asInt(v);
    const I8 ix = bits & splat(0x7fffffff);
    const I8 negative = bits < splat(0);
    const F8 magnitude = asFloat(ix);

    const I8 atLeastOne = ix >= splat(0x3f800000);
    const F8 t = expm1(select(atLeastOne, two * magnitude, -two * magnitude));
    // |x| >= 1: 1 - 2 / (t + 2); below: -t / (t + 2). One division serves both.
    const F8 quotient = select(atLeastOne, two, -t) / (t + two);
    F8 z = select(atLeastOne, one - quotient, quotient);
    z = select(ix < splat(0x41b00000), z, one); // |x| >= 22: +-1
    z = select(negative, -z, z);
    z = select(ix < splat(0x24000000), v * (one + v), z); // |x| < 2^-55, zeros included
    const F8 nonFinite = select(negative, one / v - one, one / v + one);
    return select(ix >= splat(0x7f800000), nonFinite, z);
}

} // namespace tanh_detail

// x[i] = tanhf(x[i]) for i < n.
QUENLAR_KERNEL_BODY void tanhBlock(float* x, int n) {
    using tanh_detail::F8;
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        F8 v;
        std::memcpy(&v, x + i, sizeof v);
        v = tanh_detail::tanh8(v);
        std::memcpy(x + i, &v, sizeof v);
    }
    if (i < n) {
        F8 v = tanh_detail::splat(0.0f);
        std::memcpy(&v, x + i, sizeof(float) * static_cast<std::size_t>(n - i));
        v = tanh_detail::tanh8(v);
        std::memcpy(x + i, &v, sizeof(float) * static_cast<std::size_t>(n - i));
    }
}

} // namespace quenlar::engine

#pragma GCC diagnostic pop
