/*
 * Turns a frequency, Q and gain into Biquad coefficient sets. Each design takes the cosine and
 * sine of the normalised angle, builds the six raw coefficients of its response and divides five
 * of them by a0, so process needs no division. Peaking and shelf designs take the gain as A =
 * 10^(gainDb/40), and the shelves use a fixed slope of 1.
 */
#include "engine/dsp/Biquad.h"

namespace quenlar::engine {

namespace {

struct Angle {
    float cosW;
    float sinW;
};

Angle angleOf(float freqHz, double sampleRate) {
    // w0 = 2*pi*f/fs radians, computed in double and then narrowed; 1000 Hz at 48000 Hz gives
    // about 0.1309.
    const float w0 = static_cast<float>(static_cast<double>(freqHz) * kTwoPi / sampleRate);
    return {std::cos(w0), std::sin(w0)};
}

// Dividing by a0 makes the leading denominator coefficient 1, so a0 itself is not stored. For
// positive q, a0 = 1 + alpha is above zero.
Biquad normalised(float b0, float b1, float b2, float a0, float a1, float a2) {
    return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

// Shelves use a slope of 1: alpha = sin / 2 * sqrt(2).
float shelfAlpha(float sinW) { return sinW / 2.0f * std::sqrt(2.0f); }

} // namespace

Biquad Biquad::lowPass(float freqHz, float q, double sampleRate) {
    const Angle a = angleOf(freqHz, sampleRate);
    // alpha = sin(w0) / (2q); a larger q gives a smaller alpha and a sharper resonance at the
    // cutoff.
    const float alpha = a.sinW / (2.0f * q);
    const float oneMinusCos = 1.0f - a.cosW;
    // b0 = b2 = (1 - cos)/2 and b1 = 1 - cos give unity gain at DC and a zero at Nyquist.
    return normalised(oneMinusCos / 2.0f, oneMinusCos, oneMinusCos / 2.0f, 1.0f + alpha, -2.0f * a.cosW,
                      1.0f - alpha);
}

Biquad Biquad::highPass(float freqHz, float q, double sampleRate) {
    const Angle a = angleOf(freqHz, sampleRate);
    const float alpha = a.sinW / (2.0f * q);
    const float onePlusCos = 1.0f + a.cosW;
    // b1 = -(1 + cos) puts the zero at DC, so the response passes Nyquist at unity gain.
    return normalised(onePlusCos / 2.0f, -onePlusCos, onePlusCos / 2.0f, 1.0f + alpha, -2.0f * a.cosW,
                      1.0f - alpha);
}

Biquad Biquad::bandPass(float freqHz, float q, double sampleRate) {
    const Angle a = angleOf(freqHz, sampleRate);
    const float alpha = a.sinW / (2.0f * q);
    // b1 = 0 and b0 = -b2 place zeros at both DC and Nyquist.
    return normalised(alpha, 0.0f, -alpha, 1.0f + alpha, -2.0f * a.cosW, 1.0f - alpha);
}

Biquad Biquad::peaking(float freqHz, float q, float gainDb, double sampleRate) {
    const Angle a = angleOf(freqHz, sampleRate);
    const float alpha = a.sinW / (2.0f * q);
    // A is the square root of the linear peak gain; +6 dB gives A of about 1.413, and the gain at
    // the centre frequency is A^2.
    const float A = ::exp10f(gainDb / 40.0f);
    return normalised(std::fma(alpha, A, 1.0f), -2.0f * a.cosW, std::fma(-alpha, A, 1.0f), 1.0f + alpha / A,
                      -2.0f * a.cosW, 1.0f - alpha / A);
}

Biquad Biquad::lowShelf(float freqHz, float gainDb, double sampleRate) {
    const Angle a = angleOf(freqHz, sampleRate);
    const float alpha = shelfAlpha(a.sinW);
    const float A = ::exp10f(gainDb / 40.0f);
    const float k = 2.0f * std::sqrt(A);
    const float ap = A + 1.0f;
    const float am = A - 1.0f;
    // Each fma forms (A+1) minus or plus (A-1)cos with a single rounding.
    const float minusCos = std::fma(-am, a.cosW, ap); // (A+1) - (A-1)cos
    const float plusCos = std::fma(am, a.cosW, ap);   // (A+1) + (A-1)cos
    return normalised(A * std::fma(k, alpha, minusCos),
                      2.0f * A * std::fma(-ap, a.cosW, am),
                      A * std::fma(-k, alpha, minusCos),
                      std::fma(k, alpha, plusCos),
                      -2.0f * std::fma(ap, a.cosW, am),
                      std::fma(-k, alpha, plusCos));
}

Biquad Biquad::highShelf(float freqHz, float gainDb, double sampleRate) {
    const Angle a = angleOf(freqHz, sampleRate);
    const float alpha = shelfAlpha(a.sinW);
    const float A = ::exp10f(gainDb / 40.0f);
    const float k = 2.0f * std::sqrt(A);
    const float ap = A + 1.0f;
    const float am = A - 1.0f;
    const float minusCos = std::fma(-am, a.cosW, ap);
    const float plusCos = std::fma(am, a.cosW, ap);
    // Relative to the low shelf, the plus and minus cosine terms trade places and the middle terms
    // change sign, which mirrors the response about the shelf frequency.
    return normalised(A * std::fma(k, alpha, plusCos),
                      -2.0f * A * std::fma(ap, a.cosW, am),
                      A * std::fma(-k, alpha, plusCos),
                      std::fma(k, alpha, minusCos),
                      2.0f * std::fma(-ap, a.cosW, am),
                      std::fma(-k, alpha, minusCos));
}

} // namespace quenlar::engine
