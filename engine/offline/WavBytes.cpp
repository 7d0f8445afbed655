#include "engine/offline/WavBytes.h"

#include "engine/dsp/KernelPath.h"

#include <climits>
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
QUENLAR_KERNEL_BODY std::int32_t fullScale(float sample) {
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

// Four samples at a time: the same conversion, lane by lane.
using Floats4 = float __attribute__((vector_size(16)));
using Doubles4 = double __attribute__((vector_size(32)));
using Longs4 = std::int64_t __attribute__((vector_size(32)));
using Ints4 = std::int32_t __attribute__((vector_size(16)));

QUENLAR_KERNEL_BODY Ints4 fullScale4(const float* at) {
    Floats4 samples;
    std::memcpy(&samples, at, sizeof samples);
    const Doubles4 s = __builtin_convertvector(samples, Doubles4);
    const Doubles4 shifted = 2147483647.0 * s + 6755399441055744.0;
    Longs4 bits;
    std::memcpy(&bits, &shifted, sizeof bits);
    const Ints4 rounded = __builtin_convertvector(bits, Ints4); // the low words
    const Ints4 low = __builtin_convertvector(s <= -1.0, Ints4);
    const Ints4 high = __builtin_convertvector(s >= 1.0, Ints4);
    return low != 0 ? Ints4{} + INT32_MIN : (high != 0 ? Ints4{} + INT32_MAX : rounded);
}

// Four frames' samples as file bytes, left then right per frame: the top 16
// or 24 bits of each, little-endian. Stores are 16 bytes wide, so at 24 bits
// the 4 bytes after the frames are junk that a following frame overwrites: that
// form is used only where one follows.
using Bytes16 = unsigned char __attribute__((vector_size(16)));

QUENLAR_KERNEL_BODY void put4Frames16(unsigned char* at, Ints4 l, Ints4 r) {
    const Bytes16 front = reinterpret_cast<Bytes16>(__builtin_shufflevector(l >> 16, r >> 16, 0, 4, 1, 5));
    const Bytes16 back = reinterpret_cast<Bytes16>(__builtin_shufflevector(l >> 16, r >> 16, 2, 6, 3, 7));
    const Bytes16 frames =
        __builtin_shufflevector(front, back, 0, 1, 4, 5, 8, 9, 12, 13, 16, 17, 20, 21, 24, 25, 28, 29);
    std::memcpy(at, &frames, sizeof frames);
}

// The low three bytes of each of four little-endian words, packed, then four junk bytes.
QUENLAR_KERNEL_BODY Bytes16 low3Bytes(Bytes16 words) {
    return __builtin_shufflevector(words, words, 0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 0, 0, 0, 0);
}

QUENLAR_KERNEL_BODY void put4Frames24Followed(unsigned char* at, Ints4 l, Ints4 r) {
    const Bytes16 front =
        low3Bytes(reinterpret_cast<Bytes16>(__builtin_shufflevector(l >> 8, r >> 8, 0, 4, 1, 5)));
    const Bytes16 back =
        low3Bytes(reinterpret_cast<Bytes16>(__builtin_shufflevector(l >> 8, r >> 8, 2, 6, 3, 7)));
    std::memcpy(at, &front, sizeof front);
    std::memcpy(at + 12, &back, sizeof back);
}

QUENLAR_KERNEL_BODY void putFrame24(unsigned char* at, std::int32_t l, std::int32_t r) {
    const std::uint32_t a = static_cast<std::uint32_t>(l >> 8);
    const std::uint32_t b = static_cast<std::uint32_t>(r >> 8);
    const unsigned char bytes[6] = {static_cast<unsigned char>(a), static_cast<unsigned char>(a >> 8),
                                    static_cast<unsigned char>(a >> 16), static_cast<unsigned char>(b),
                                    static_cast<unsigned char>(b >> 8), static_cast<unsigned char>(b >> 16)};
    std::memcpy(at, bytes, 6);
}

QUENLAR_KERNEL_BODY void putFrame16(unsigned char* at, std::int32_t l, std::int32_t r) {
    const std::uint32_t frame =
        static_cast<std::uint32_t>(static_cast<std::uint16_t>(l >> 16)) | (static_cast<std::uint32_t>(r >> 16) << 16);
    std::memcpy(at, &frame, 4);
}

QUENLAR_KERNEL_BODY void packBody(const float* left, const float* right, int n, int bits, unsigned char* out) {
    int i = 0;
    switch (bits) {
    case 16:
        for (; i + 4 <= n; i += 4)
            put4Frames16(out + 4 * i, fullScale4(left + i), fullScale4(right + i));
        for (; i < n; ++i)
            putFrame16(out + 4 * i, fullScale(left[i]), fullScale(right[i]));
        break;
    case 24:
        for (; i + 4 < n; i += 4) // a frame follows the group
            put4Frames24Followed(out + 6 * i, fullScale4(left + i), fullScale4(right + i));
        for (; i < n; ++i)
            putFrame24(out + 6 * i, fullScale(left[i]), fullScale(right[i]));
        break;
    default: // 32: the floats as they are
        for (; i < n; ++i) {
            std::memcpy(out + 8 * i, left + i, 4);
            std::memcpy(out + 8 * i + 4, right + i, 4);
        }
        break;
    }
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
    inKernelForm<packBody>(left, right, n, bits, out);
}

} // namespace quenlar::engine
