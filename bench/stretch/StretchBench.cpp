// Stretches a 32-bit float WAV file with the clip-stretch kernels and writes
// the result, as the rubberband program does with a file, so the two can be
// timed side by side on the same file and factor.
//
//   stretch_bench <in.wav> <out.wav> <ratio> <warp|repitch>
//
// Prints one line: the seconds spent in the kernel alone (file reading and
// writing excluded), so a caller can tell compute from I/O.

#include "engine/dsp/TimeStretch.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

using namespace quenlar::engine;

namespace {

// Copies four bytes in the machine's byte order.
std::uint32_t u32(const char* p) {
    std::uint32_t v = 0;
    std::memcpy(&v, p, 4);
    return v;
}

// The planar channels of a plain 32-bit float WAV file; false when the file is no such file.
bool readFloatWav(const std::string& path, std::vector<std::vector<float>>& channels, std::uint32_t& rate) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file at once; an unopenable file gives an empty string, which fails the size
    // check below.
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.size() < 12 || data.compare(0, 4, "RIFF") != 0 || data.compare(8, 4, "WAVE") != 0)
        return false;
    int count = 0;
    // Walks RIFF chunks from offset 12, each an id, a 4-byte size and a body, while a full 8-byte
    // header still fits.
    for (std::size_t pos = 12; pos + 8 <= data.size();) {
        const std::uint32_t size = u32(data.data() + pos + 4);
        const char* body = data.data() + pos + 8;
        if (data.compare(pos, 4, "fmt ") == 0) {
            std::uint16_t tag = 0;
            std::uint16_t nch = 0;
            std::uint16_t bits = 0;
            std::memcpy(&tag, body, 2);
            std::memcpy(&nch, body + 2, 2);
            rate = u32(body + 4);
            std::memcpy(&bits, body + 14, 2);
            // Format tag 3 is IEEE float in the WAV format; any other tag or sample width is
            // refused.
            if (tag != 3 || bits != 32)
                return false;
            // count stays 0 until a fmt chunk is seen, so a data chunk before it is skipped.
            count = nch;
        } else if (data.compare(pos, 4, "data") == 0 && count > 0) {
            // A 4800-byte stereo data chunk gives 4800 / 8 = 600 frames; trailing bytes short of a
            // whole frame are dropped.
            const std::size_t frames = size / (4u * static_cast<unsigned>(count));
            channels.assign(static_cast<std::size_t>(count), std::vector<float>(frames));
            for (std::size_t f = 0; f < frames; ++f)
                for (int c = 0; c < count; ++c)
                    std::memcpy(&channels[static_cast<std::size_t>(c)][f], body + 4 * (f * count + c), 4);
            return true;
        }
        // Chunks are padded to an even size, so a 5-byte chunk advances 8 + 5 + 1 = 14 bytes.
        pos += 8 + size + (size & 1);
    }
    return false;
}

// Needs at least one channel, each at least as long as the first, and writes the fixed 44-byte
// header of a float WAV file.
void writeFloatWav(const std::string& path, const std::vector<std::vector<float>>& channels, std::uint32_t rate) {
    const auto nch = static_cast<std::uint16_t>(channels.size());
    const std::size_t frames = channels.front().size();
    const auto bytes = static_cast<std::uint32_t>(frames * nch * 4);
    std::vector<float> interleaved(frames * nch);
    for (std::size_t f = 0; f < frames; ++f)
        for (std::size_t c = 0; c < nch; ++c)
            interleaved[f * nch + c] = channels[c][f];
    std::ofstream out(path, std::ios::binary);
    const auto put32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto put16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    // 36 counts "WAVE" (4), the whole fmt chunk (8 + 16) and the data chunk header (8).
    put32(36 + bytes);
    out.write("WAVEfmt ", 8);
    put32(16);
    put16(3);
    put16(nch);
    put32(rate);
    // Byte rate: 48000 Hz stereo gives 48000 * 2 * 4 = 384000.
    put32(rate * nch * 4);
    // Block align, the bytes of one frame: 8 for stereo.
    put16(static_cast<std::uint16_t>(nch * 4));
    put16(32);
    out.write("data", 4);
    put32(bytes);
    out.write(reinterpret_cast<const char*>(interleaved.data()), static_cast<std::streamsize>(bytes));
}

} // namespace

int main(int argc, char** argv) {
    // Exit code 2 is a usage error and 1 an unreadable input.
    if (argc != 5) {
        std::cerr << "usage: stretch_bench <in.wav> <out.wav> <ratio> <warp|repitch>\n";
        return 2;
    }
    std::vector<std::vector<float>> channels;
    std::uint32_t rate = 0;
    if (!readFloatWav(argv[1], channels, rate) || channels.empty()) {
        std::cerr << "not a 32-bit float WAV file: " << argv[1] << "\n";
        return 1;
    }
    const double ratio = std::stod(argv[3]);
    // Any mode but "warp" runs repitch.
    const bool warp = std::string(argv[4]) == "warp";
    const auto frames = static_cast<std::int64_t>(channels.front().size());

    // Timing starts before the output buffers are allocated, so their allocation counts as kernel
    // time.
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::vector<float>> out(channels.size(),
                                        std::vector<float>(static_cast<std::size_t>(stretchedLength(frames, ratio))));
    for (std::size_t c = 0; c < channels.size(); ++c) {
        // Channels are stretched one after another, each with its own source over the same frame
        // count.
        const StretchSource src{channels[c].data(), frames};
        if (warp)
            warpChannel(src, 0, ratio, out[c]);
        else
            repitchChannel(src, 0, ratio, out[c]);
    }
    // Stopped before writing so file output is excluded from the printed time.
    const std::chrono::duration<double> kernel = std::chrono::steady_clock::now() - start;
    writeFloatWav(argv[2], out, rate);
    std::printf("%.6f\n", kernel.count());
    return 0;
}
