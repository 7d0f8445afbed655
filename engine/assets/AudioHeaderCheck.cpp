#include "engine/assets/AudioHeaderCheck.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace quenlar::engine {
namespace {

// Chunks walked before the format chunk; real files have a handful.
constexpr int kMaxChunks = 256;

bool readAt(int fd, std::int64_t sizeBytes, std::int64_t at, void* into, std::size_t bytes) {
    if (at < 0 || at + static_cast<std::int64_t>(bytes) > sizeBytes)
        return false;
    ssize_t got = 0;
    do
        got = ::pread(fd, into, bytes, at);
    while (got < 0 && errno == EINTR);
    return got == static_cast<ssize_t>(bytes);
}

std::uint32_t le16(const unsigned char* p) { return p[0] | (p[1] << 8); }
std::uint32_t le32(const unsigned char* p) { return le16(p) | (static_cast<std::uint32_t>(le16(p + 2)) << 16); }
std::uint32_t be16(const unsigned char* p) { return (p[0] << 8) | p[1]; }
std::uint32_t be32(const unsigned char* p) { return (static_cast<std::uint32_t>(be16(p)) << 16) | be16(p + 2); }
std::uint64_t be64(const unsigned char* p) { return (static_cast<std::uint64_t>(be32(p)) << 32) | be32(p + 4); }

bool rateOk(double rate) {
    return std::isfinite(rate) && rate >= AudioHeaderCheck::kMinSampleRate && rate <= AudioHeaderCheck::kMaxSampleRate;
}

bool sampleBitsOk(std::uint32_t bits) {
    return bits >= 1 && bits <= static_cast<std::uint32_t>(AudioHeaderCheck::kMaxSampleBits);
}

// The offset of the body of the first chunk named `id` at or after `at`, or -1.
// Chunk sizes are 32-bit, little- or big-endian, and padded to even lengths.
std::int64_t findChunk(int fd, std::int64_t sizeBytes, std::int64_t at, const char* id, bool bigEndian) {
    for (int n = 0; n < kMaxChunks; ++n) {
        unsigned char header[8];
        if (!readAt(fd, sizeBytes, at, header, sizeof header))
            return -1;
        if (std::memcmp(header, id, 4) == 0)
            return at + 8;
        const std::uint32_t size = bigEndian ? be32(header + 4) : le32(header + 4);
        at += 8 + static_cast<std::int64_t>(size) + (size & 1);
    }
    return -1;
}

// WAVE format tags of Ogg Vorbis (its modes 1, 2, 3 and their "plus" forms).
bool vorbisTag(std::uint32_t tag) {
    return (tag >= 0x674F && tag <= 0x6751) || (tag >= 0x676F && tag <= 0x6771);
}

bool wavAdmits(int fd, std::int64_t sizeBytes, bool bigEndian) {
    const std::int64_t fmt = findChunk(fd, sizeBytes, 12, "fmt ", bigEndian);
    unsigned char f[16];
    if (fmt < 0 || !readAt(fd, sizeBytes, fmt, f, sizeof f))
        return true;   // no format chunk: no decoder takes the file
    const auto u16 = [&](int at) { return bigEndian ? be16(f + at) : le16(f + at); };
    const auto u32 = [&](int at) { return bigEndian ? be32(f + at) : le32(f + at); };
    const std::uint32_t tag = u16(0), channelCount = u16(2), rate = u32(4), bits = u16(14);
    if (vorbisTag(tag))
        return false;
    // Codecs such as ADPCM may state 0 bits; none states more than 64.
    return channelCount >= 1 && channelCount <= static_cast<std::uint32_t>(AudioHeaderCheck::kMaxChannels) &&
           rateOk(rate) && bits <= static_cast<std::uint32_t>(AudioHeaderCheck::kMaxSampleBits);
}

// An IEEE 754 80-bit extended number (the AIFF sample rate), as a double;
// infinity or NaN when it has no finite value.
double extended80(const unsigned char* p) {
    const int exponent = static_cast<int>(be16(p) & 0x7FFF);
    const std::uint64_t mantissa = be64(p + 2);
    if (exponent == 0x7FFF)
        return NAN;
    const double value = std::ldexp(static_cast<double>(mantissa), exponent - 16383 - 63);
    return (p[0] & 0x80) != 0 ? -value : value;
}

bool aiffAdmits(int fd, std::int64_t sizeBytes) {
    const std::int64_t comm = findChunk(fd, sizeBytes, 12, "COMM", true);
    unsigned char c[18];
    if (comm < 0 || !readAt(fd, sizeBytes, comm, c, sizeof c))
        return true;
    // The sample size is that of the uncompressed samples, also in AIFF-C.
    const std::uint32_t channelCount = be16(c), bits = be16(c + 6);
    return channelCount >= 1 && channelCount <= static_cast<std::uint32_t>(AudioHeaderCheck::kMaxChannels) &&
           sampleBitsOk(bits) && rateOk(extended80(c + 8));
}

bool cafAdmits(int fd, std::int64_t sizeBytes) {
    // The audio description is the first chunk of every CAF file: 12 bytes of
    // chunk header, then rate, format, flags, packet sizes, channels, bits.
    unsigned char d[12 + 32];
    if (!readAt(fd, sizeBytes, 8, d, sizeof d) || std::memcmp(d, "desc", 4) != 0)
        return true;
    const unsigned char* body = d + 12;
    const std::uint64_t rateBits = be64(body);
    double rate = 0.0;
    std::memcpy(&rate, &rateBits, sizeof rate);
    const bool linear = std::memcmp(body + 8, "lpcm", 4) == 0;
    const std::uint32_t channelCount = be32(body + 24), bits = be32(body + 28);
    return channelCount >= 1 && channelCount <= static_cast<std::uint32_t>(AudioHeaderCheck::kMaxChannels) &&
           rateOk(rate) && (linear ? sampleBitsOk(bits) : bits <= static_cast<std::uint32_t>(AudioHeaderCheck::kMaxSampleBits));
}

} // namespace

bool AudioHeaderCheck::admits(int fd, std::int64_t sizeBytes) {
    unsigned char head[12];
    if (!readAt(fd, sizeBytes, 0, head, sizeof head))
        return true;
    const auto is = [&](int at, const char* id) { return std::memcmp(head + at, id, 4) == 0; };
    if ((is(0, "RIFF") || is(0, "RF64") || is(0, "BW64")) && is(8, "WAVE"))
        return wavAdmits(fd, sizeBytes, false);
    if (is(0, "RIFX") && is(8, "WAVE"))
        return wavAdmits(fd, sizeBytes, true);
    if (is(0, "FORM") && (is(8, "AIFF") || is(8, "AIFC")))
        return aiffAdmits(fd, sizeBytes);
    if (is(0, "caff"))
        return cafAdmits(fd, sizeBytes);
    return true;
}

bool AudioHeaderCheck::plausibleShape(int channels, double sampleRate) {
    return channels >= 1 && channels <= kMaxChannels && rateOk(sampleRate);
}

} // namespace quenlar::engine
