/*
 * Each output's fractional input position advances by ratio. Each input consumed shifts into the
 * five-sample window and lowers the position by one. The output is the Lagrange polynomial
 * evaluated at the fraction left over. Position and window carry between calls, so pushes must
 * come in input order, with finish after the last.
 */
#include "engine/assets/ChannelResampler.h"

#include <cmath>

namespace quenlar::engine {

namespace {

// Input k of the window times its Lagrange basis polynomial at `offset`, factor
// by factor in the order juce::LagrangeInterpolator multiplies them.
template <int k>
float coefficient(float input, float offset) {
    // With offset 0, every k but 2 meets the (0 - offset) factor and gives 0. For k = 2 each
    // factor is 1, e.g. (-2 - 0) / (0 - 2), so the sample in window[2] comes out unchanged.
    if constexpr (k != 0)
        input *= (-2.0f - offset) * (1.0f / static_cast<float>(0 - k));
    if constexpr (k != 1)
        input *= (-1.0f - offset) * (1.0f / static_cast<float>(1 - k));
    if constexpr (k != 2)
        input *= (0.0f - offset) * (1.0f / static_cast<float>(2 - k));
    if constexpr (k != 3)
        input *= (1.0f - offset) * (1.0f / static_cast<float>(3 - k));
    if constexpr (k != 4)
        input *= (2.0f - offset) * (1.0f / static_cast<float>(4 - k));
    return input;
}

float valueAt(const float* w, float offset) {
    float result = 0.0f;
    result += coefficient<0>(w[0], offset);
    result += coefficient<1>(w[1], offset);
    result += coefficient<2>(w[2], offset);
    result += coefficient<3>(w[3], offset);
    result += coefficient<4>(w[4], offset);
    return result;
}

void shiftIn(float* w, float sample) {
    w[0] = w[1];
    w[1] = w[2];
    w[2] = w[3];
    w[3] = w[4];
    w[4] = sample;
}

} // namespace

ChannelResampler::ChannelResampler(double fromRate, double toRate) : ratio(fromRate / toRate) {}

int ChannelResampler::maxOutputs(int count) const {
    // Example: ratio 2.0, position 3.0 and count 10 give ceil(13 / 2) + 1 = 8.
    return static_cast<int>(std::ceil((static_cast<double>(count) + position) / ratio)) + 1;
}

int ChannelResampler::push(const float* input, int count, float* output, std::int64_t maxOutputs) {
    float w[5] = {window[0], window[1], window[2], window[3], window[4]};
    double pos = position;
    int used = 0, written = 0;
    while (written < maxOutputs) {
        while (pos >= 1.0) {
            // The input ran out before the next output's place, so pos stays at or above 1 and the
            // next push resumes the shifts here.
            if (used == count)
                goto out;
            shiftIn(w, input[used++]);
            pos -= 1.0;
        }
        output[written++] = valueAt(w, static_cast<float>(pos));
        pos += ratio;
    }
out:
    for (int i = 0; i < 5; ++i)
        window[i] = w[i];
    position = pos;
    return written;
}

void ChannelResampler::finish(float* output, int count) {
    for (int n = 0; n < count; ++n) {
        while (position >= 1.0) {
            shiftIn(window, 0.0f);
            position -= 1.0;
        }
        output[n] = valueAt(window, static_cast<float>(position));
        position += ratio;
    }
}

} // namespace quenlar::engine
