#include "engine/offline/WavBytes.h"

#include <cstring>

namespace quenlar::engine {

namespace {

void putLE32(unsigned char* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<unsigned char>(value >> (8 * i));
}

void putLE16(unsigned char* at, std::uint16_t value) {
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
}

void putTag(unsigned char* at, const char* tag) { std::memcpy(at, tag, 4); }

// A sample as a full-scale 32-bit integer: clamped, scaled by 2^31 - 1 and
// rounded by adding 1.5 x 2^52, which leaves the rounded integer (ties to even)
// in the low word of the sum. The product and the sum are rounded apart (this
// file is compiled without contraction). A NaN takes the low word of its sum.
inline std::int32_t fullScale(float sample) {
    const double s = sample;
    if (s <= -1.0)
        return INT32_MIN;
    if (s >= 1.0)
        return INT32_MAX;
    const double shifted = 2147483647.0 * s + 6755399441055744.0;
    std::uint64_t bits;
    std::memcpy(&bits, &shifted, sizeof bits);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
}

} // namespace

bool wavFitsRiff(int bits, std::int64_t frames) {
    return frames >= 0 && static_cast<std::uint64_t>(frames) * wavFrameBytes(bits) < (std::uint64_t{1} << 32);
}

void wavHeader(unsigned char* out, int bits, double sampleRate, std::int64_t frames) {
    const std::uint32_t frameBytes = static_cast<std::uint32_t>(wavFrameBytes(bits));
    const std::uint32_t dataBytes = static_cast<std::uint32_t>(static_cast<std::uint64_t>(frames) * frameBytes);
    std::memset(out, 0, kWavHeaderBytes);
    // Stereo frames have an even size, so neither the data nor the RIFF size needs padding.
    putTag(out, "RIFF");
    putLE32(out + 4, static_cast<std::uint32_t>(kWavHeaderBytes - 8) + dataBytes);
    putTag(out + 8, "WAVE");
    putTag(out + 12, "JUNK");
    putLE32(out + 16, 52); // 52 zero bytes follow
    putTag(out + 72, "fmt ");
    putLE32(out + 76, 16);
    putLE16(out + 80, bits < 32 ? 1 : 3); // PCM, IEEE float
    putLE16(out + 82, 2);
    putLE32(out + 84, static_cast<std::uint32_t>(static_cast<std::int32_t>(sampleRate)));
    putLE32(out + 88, static_cast<std::uint32_t>(static_cast<std::int32_t>(frameBytes * sampleRate)));
    putLE16(out + 92, static_cast<std::uint16_t>(frameBytes));
    putLE16(out + 94, static_cast<std::uint16_t>(bits));
    putTag(out + 96, "data");
    putLE32(out + 100, dataBytes);
}

void packWavFrames(const float* left, const float* right, int n, int bits, unsigned char* out) {
    switch (bits) {
    case 16:
        for (int i = 0; i < n; ++i, out += 4) {
            putLE16(out, static_cast<std::uint16_t>(fullScale(left[i]) >> 16));
            putLE16(out + 2, static_cast<std::uint16_t>(fullScale(right[i]) >> 16));
        }
        break;
    case 24:
        for (int i = 0; i < n; ++i, out += 6) {
            const std::uint32_t l = static_cast<std::uint32_t>(fullScale(left[i]) >> 8);
            const std::uint32_t r = static_cast<std::uint32_t>(fullScale(right[i]) >> 8);
            out[0] = static_cast<unsigned char>(l);
            out[1] = static_cast<unsigned char>(l >> 8);
            out[2] = static_cast<unsigned char>(l >> 16);
            out[3] = static_cast<unsigned char>(r);
            out[4] = static_cast<unsigned char>(r >> 8);
            out[5] = static_cast<unsigned char>(r >> 16);
        }
        break;
    default: // 32: the floats as they are
        for (int i = 0; i < n; ++i, out += 8) {
            std::memcpy(out, left + i, 4);
            std::memcpy(out + 4, right + i, 4);
        }
        break;
    }
}

} // namespace quenlar::engine
