/*
 * Provides test helpers that create a private temporary directory, which is removed with its
 * contents on destruction. They also set an environment variable for one scope and then restore
 * its earlier value or absence, generate sine samples, and write WAV files byte by byte. Both WAV
 * writers build the canonical 44-byte header through header(), which emits little-endian fields
 * via put16, put32 and putTag, then append interleaved samples and pass the buffer to writeBytes.
 */
#include "tests/unit/assets/AssetFixtures.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <stdexcept>

namespace quenlar::engine::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    // mkdtemp replaces the trailing six X characters in place, so after the call the pattern's
    // buffer holds the created directory's path.
    std::string pattern = (fs::temp_directory_path() / "qnl-assets-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    dir = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

std::vector<std::string> TempDir::list() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

ScopedEnv::ScopedEnv(const char* variable, std::optional<std::string> value) : name(variable) {
    // previous stays empty when the variable was unset, so the destructor unsets it again instead
    // of setting an empty value.
    if (const char* old = std::getenv(variable))
        previous = old;
    if (value)
        ::setenv(variable, value->c_str(), 1);
    else
        ::unsetenv(variable);
}

ScopedEnv::~ScopedEnv() {
    if (previous)
        ::setenv(name.c_str(), previous->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}

std::vector<float> sine(double frequency, double rate, int frames, float amplitude) {
    std::vector<float> out(static_cast<std::size_t>(frames));
    for (int n = 0; n < frames; ++n)
        out[static_cast<std::size_t>(n)] =
            amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency * n / rate));
    return out;
}

namespace {

void put16(std::vector<unsigned char>& b, std::uint16_t v) {
    b.push_back(static_cast<unsigned char>(v & 0xff));
    b.push_back(static_cast<unsigned char>(v >> 8));
}

void put32(std::vector<unsigned char>& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<unsigned char>((v >> (8 * i)) & 0xff));
}

void putTag(std::vector<unsigned char>& b, const char* tag) {
    b.insert(b.end(), tag, tag + 4);
}

std::vector<unsigned char> header(std::uint16_t format, std::uint16_t channels, std::uint32_t rate,
                                  std::uint16_t bits, std::uint32_t dataBytes) {
    std::vector<unsigned char> b;
    putTag(b, "RIFF");
    // The RIFF size counts everything after its own 8 bytes: 36 remaining header bytes plus the
    // data.
    put32(b, 36 + dataBytes);
    putTag(b, "WAVE");
    putTag(b, "fmt ");
    put32(b, 16);
    put16(b, format);
    put16(b, channels);
    put32(b, rate);
    // Byte rate; for example, 44100 Hz stereo 16-bit gives 44100 x 2 x 2 = 176400.
    put32(b, rate * channels * (bits / 8));
    put16(b, static_cast<std::uint16_t>(channels * (bits / 8)));
    put16(b, bits);
    putTag(b, "data");
    put32(b, dataBytes);
    return b;
}

} // namespace

void writeWav(const std::string& path, double rate, const std::vector<std::vector<float>>& channels, bool float32) {
    const auto numChannels = static_cast<std::uint16_t>(channels.size());
    // The frame count comes from the first channel, and every channel is indexed up to frames - 1,
    // so each must hold at least that many samples.
    const std::size_t frames = channels.empty() ? 0 : channels[0].size();
    const std::uint16_t bits = float32 ? 32 : 16;
    auto bytes = header(float32 ? 3 : 1, numChannels, static_cast<std::uint32_t>(rate), bits,
                        static_cast<std::uint32_t>(frames * numChannels * (bits / 8)));
    for (std::size_t n = 0; n < frames; ++n) {
        for (const auto& channel : channels) {
            if (float32) {
                std::uint32_t raw;
                // memcpy takes the float's bit pattern, which put32 then writes little-endian as
                // format-3 float data.
                std::memcpy(&raw, &channel[n], 4);
                put32(bytes, raw);
            } else {
                // Clamping keeps the rounded value inside int16: 1.0 gives 32767 and -1.0 gives
                // -32767.
                const long v = std::lround(std::clamp(channel[n], -1.0f, 1.0f) * 32767.0f);
                put16(bytes, static_cast<std::uint16_t>(static_cast<std::int16_t>(v)));
            }
        }
    }
    writeBytes(path, bytes);
}

void writeWavClaiming(const std::string& path, double rate, std::uint32_t claimedBytes, std::size_t heldBytes) {
    auto bytes = header(1, 2, static_cast<std::uint32_t>(rate), 16, claimedBytes);
    for (int i = 4; i < 8; ++i)
        bytes[static_cast<std::size_t>(i)] = 0xff;   // RIFF size: "to the end"
    const std::size_t headerBytes = bytes.size();
    // Whole stereo frames are appended until at least heldBytes bytes exist; for heldBytes 4003
    // this writes 1001 frames (4004 bytes), and the resize trims to 4003, cutting the last frame
    // short.
    for (std::size_t n = 0; n * 4 < heldBytes; ++n) {
        put16(bytes, static_cast<std::uint16_t>(static_cast<std::int16_t>(n)));
        put16(bytes, static_cast<std::uint16_t>(static_cast<std::int16_t>(-static_cast<int>(n))));
    }
    bytes.resize(headerBytes + heldBytes);
    writeBytes(path, bytes);
}

std::vector<unsigned char> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened yields an empty vector, because the stream iterator starts at
    // end.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // The stream state after write reflects both a failed open and a short write.
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

} // namespace quenlar::engine::testing
