#pragma once
// Double-precision sine of a block of LFO phases, four at a time. Real-time safe:
// no allocation, no locks.
//
// For phases of modest size (|x| < 2^19, an LFO's phase is within 0..2.5 pi):
// x is reduced modulo pi/2 in two parts (a 33-bit pi/2, whose multiples are exact,
// and its remainder), and the reduced argument y0 + y1 goes through the classic
// libm sine and cosine kernels. The error stays below one unit in the last place,
// as the C library's sin; the two may differ in the last bit. Every lane takes
// the same float operations, compiled with -ffp-contract=off, so both compiled
// forms of a processor agree bit for bit.

#include "engine/dsp/KernelPath.h"

#include <cstdint>
#include <cstring>

// Four-lane values never cross a call that is not inlined, so the vector ABI
// does not matter here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace quenlar::engine {

namespace sine_detail {

typedef double D4 __attribute__((vector_size(32)));
typedef std::int64_t L4 __attribute__((vector_size(32)));

QUENLAR_KERNEL_BODY D4 splat(double v) { return D4{v, v, v, v}; }
QUENLAR_KERNEL_BODY L4 splat(std::int64_t v) { return L4{v, v, v, v}; }
QUENLAR_KERNEL_BODY D4 asDouble(L4 v) { return (D4)v; }
QUENLAR_KERNEL_BODY L4 asInt(D4 v) { return (L4)v; }
QUENLAR_KERNEL_BODY D4 select(L4 mask, D4 a, D4 b) { return asDouble((mask & asInt(a)) | (~mask & asInt(b))); }

// sin(y0 + y1) for |y0 + y1| <= pi/4; `exact` lanes have y1 = 0 and take the shorter form.
QUENLAR_KERNEL_BODY D4 kernelSin(D4 x, D4 y, L4 exact) {
    const D4 s1 = splat(-1.66666666666666324348e-01);
    const D4 z = x * x;
    const D4 v = z * x;
    const D4 r = splat(8.33333333332248946124e-03) +
                 z * (splat(-1.98412698298579493134e-04) +
                      z * (splat(2.75573137070700676789e-06) +
                           z * (splat(-2.50507602534068634195e-08) + z * splat(1.58969099521155010221e-10))));
    const D4 withoutTail = x + v * (s1 + z * r);
    const D4 withTail = x - ((z * (splat(0.5) * y - v * r) - y) - v * s1);
    return select(exact, withoutTail, withTail);
}

// cos(x + y) for |x + y| <= pi/4.
QUENLAR_KERNEL_BODY D4 kernelCos(D4 x, D4 y) {
    const D4 one = splat(1.0);
    const D4 z = x * x;
    const D4 r = z * (splat(4.16666666666666019037e-02) +
                      z * (splat(-1.38888888888741095749e-03) +
                           z * (splat(2.48015872894767294178e-05) +
                                z * (splat(-2.75573143513906633035e-07) +
                                     z * (splat(2.08757232129817482790e-09) +
                                          z * splat(-1.13596475577881948265e-11))))));
    const L4 high = (asInt(x) >> 32) & splat(std::int64_t{0x7fffffff});
    const D4 nearZero = one - (splat(0.5) * z - (z * r - x * y));
    // qx: x/4 cut to its high word, or 0.28125 above 0.78125.
    const D4 quarter = asDouble((high - splat(std::int64_t{0x00200000})) << 32);
    const D4 qx = select(high > splat(std::int64_t{0x3fe90000}), splat(0.28125), quarter);
    const D4 hz = splat(0.5) * z - qx;
    const D4 a = one - qx;
    const D4 away = a - (hz - (z * r - x * y));
    return select(high < splat(std::int64_t{0x3FD33333}), nearZero, away);
}

QUENLAR_KERNEL_BODY D4 sin4(D4 x) {
    // x * 2/pi rounded to the nearest integer n; its low bits land in the mantissa.
    const D4 shifter = splat(0x1.8p52);
    const D4 shifted = x * splat(6.36619772367581382433e-01) + shifter;
    const D4 rounded = shifted - shifter;
    const L4 quadrant = asInt(shifted) & splat(std::int64_t{3});
    const D4 r = x - rounded * splat(1.57079632673412561417e+00);
    const D4 w = rounded * splat(6.07710050650619224932e-11);
    const D4 y0 = r - w;
    const D4 y1 = (r - y0) - w;
    const L4 exact = rounded == splat(0.0);
    const D4 s = kernelSin(select(exact, x, y0), select(exact, splat(0.0), y1), exact);
    const D4 c = kernelCos(y0, y1);
    const D4 even = select((quadrant & splat(std::int64_t{1})) != splat(std::int64_t{0}), c, s);
    return select((quadrant & splat(std::int64_t{2})) != splat(std::int64_t{0}), -even, even);
}

} // namespace sine_detail

// out[i] = sin(x[i]) for i < n, each |x[i]| < 2^19.
QUENLAR_KERNEL_BODY void sineBlock(const double* x, double* out, int n) {
    using sine_detail::D4;
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        D4 v;
        std::memcpy(&v, x + i, sizeof v);
        v = sine_detail::sin4(v);
        std::memcpy(out + i, &v, sizeof v);
    }
    if (i < n) {
        D4 v = sine_detail::splat(0.0);
        std::memcpy(&v, x + i, sizeof(double) * static_cast<std::size_t>(n - i));
        v = sine_detail::sin4(v);
        std::memcpy(out + i, &v, sizeof(double) * static_cast<std::size_t>(n - i));
    }
}

} // namespace quenlar::engine

#pragma GCC diagnostic pop
