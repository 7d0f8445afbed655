#pragma once
// Signals, buffers and measurements shared by the processor tests.

#include "engine/dsp/DspBase.h"
#include "engine/dsp/DspFactory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <string>
#include <vector>

namespace quenlar::engine::test {

inline constexpr double kTestTwoPi = 6.283185307179586476925286766559;
// The rate the processor and instrument tests run at.
inline constexpr double kRate = 48000.0;

// A prepared processor of a built-in type, parameters applied, then reset.
inline std::shared_ptr<IDsp> makeDsp(const std::string& type, double rate,
                                     std::initializer_list<std::pair<const char*, float>> params = {}) {
    std::shared_ptr<IDsp> dsp = createDsp(type);
    EXPECT_TRUE(dsp) << type;
    dsp->prepare(rate, 8192);
    for (const auto& [name, value] : params)
        EXPECT_TRUE(dsp->setParam(name, value)) << type << "." << name;
    dsp->reset();
    return dsp;
}

// A stereo (or n-channel) signal held as separate channel vectors.
struct Buffer {
    std::vector<std::vector<float>> data;
    std::vector<float*> pointers;

    Buffer(int channels, int frames) : data(channels, std::vector<float>(frames, 0.0f)) {}
    // Pointers to the channels as they are now (assigning a channel may move its storage).
    float* const* channels() {
        pointers.clear();
        for (auto& c : data)
            pointers.push_back(c.data());
        return pointers.data();
    }
    int frames() const { return data.empty() ? 0 : static_cast<int>(data[0].size()); }
    std::vector<float>& operator[](int ch) { return data[ch]; }
};

inline std::vector<float> sine(double freq, double rate, int frames, float amplitude = 1.0f, double phase = 0.0) {
    std::vector<float> out(frames);
    for (int i = 0; i < frames; ++i)
        out[i] = static_cast<float>(amplitude * std::sin(kTestTwoPi * freq * i / rate + phase));
    return out;
}

// Runs a whole signal through a processor in blocks of `block` frames, in place.
inline void processInBlocks(IDsp& dsp, Buffer& buffer, int block) {
    const int frames = buffer.frames();
    const int channels = static_cast<int>(buffer.data.size());
    std::vector<float*> ptrs(channels);
    for (int start = 0; start < frames; start += block) {
        const int n = std::min(block, frames - start);
        for (int c = 0; c < channels; ++c)
            ptrs[c] = buffer.data[c].data() + start;
        dsp.process(ptrs.data(), channels, n);
    }
}

// Amplitude of the sinusoid of frequency `freq` in x[start, start + count): a
// least-squares fit of a*sin + b*cos, exact for a pure tone of that frequency.
inline double toneAmplitude(const std::vector<float>& x, double freq, double rate, int start, int count) {
    double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
    for (int i = start; i < start + count; ++i) {
        const double w = kTestTwoPi * freq * i / rate;
        const double s = std::sin(w), c = std::cos(w);
        ss += s * s;
        cc += c * c;
        sc += s * c;
        xs += x[i] * s;
        xc += x[i] * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (xs * cc - xc * sc) / det;
    const double b = (xc * ss - xs * sc) / det;
    return std::hypot(a, b);
}

// |H(e^jw)| of a biquad given by unnormalised coefficients, in double.
inline double biquadMagnitude(double b0, double b1, double b2, double a0, double a1, double a2, double freq,
                              double rate) {
    const std::complex<double> z1 = std::polar(1.0, -kTestTwoPi * freq / rate);
    const std::complex<double> z2 = z1 * z1;
    return std::abs((b0 + b1 * z1 + b2 * z2) / (a0 + a1 * z1 + a2 * z2));
}

inline double toDb(double gain) { return 20.0 * std::log10(gain); }

// A stereo block holding the same values on both channels.
inline Buffer stereoOf(const std::vector<float>& values) {
    Buffer b(2, static_cast<int>(values.size()));
    b[0] = b[1] = values;
    return b;
}

// `frames` samples of silence after one sample of `height`.
inline std::vector<float> impulse(int frames, float height = 1.0f) {
    std::vector<float> x(frames, 0.0f);
    x[0] = height;
    return x;
}

} // namespace quenlar::engine::test
