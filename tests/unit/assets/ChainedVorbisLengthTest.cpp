// The length of a chained Ogg Vorbis file: what reading every link straight
// through yields, found without decoding the chain (opening a long chain must
// not read the whole file).

#include "tests/unit/assets/AssetFixtures.h"

#include "engine/assets/AudioFileDecoder.h"

#include <gtest/gtest.h>
#include <vorbis/vorbisenc.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

namespace quenlar::engine {
namespace {

using namespace testing;

constexpr int kChainRate = 44100;

void appendPage(std::vector<unsigned char>& out, const ogg_page& page) {
    out.insert(out.end(), page.header, page.header + page.header_len);
    out.insert(out.end(), page.body, page.body + page.body_len);
}

// Uniform noise in [-1, 1) from a linear congruential generator.
float noise(std::uint32_t& seed) {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / static_cast<float>(1u << 23) - 1.0f;
}

// One mono Ogg Vorbis stream of a tone in noise (which takes many bytes a
// second), `frames` long, with its own serial number.
std::vector<unsigned char> encodeLink(int frames, double frequency, int serial) {
    std::uint32_t seed = static_cast<std::uint32_t>(serial);
    vorbis_info info;
    vorbis_info_init(&info);
    EXPECT_EQ(vorbis_encode_init_vbr(&info, 1, kChainRate, 0.6f), 0);
    vorbis_comment comment;
    vorbis_comment_init(&comment);
    vorbis_dsp_state dsp;
    vorbis_analysis_init(&dsp, &info);
    vorbis_block block;
    vorbis_block_init(&dsp, &block);
    ogg_stream_state stream;
    ogg_stream_init(&stream, serial);
    std::vector<unsigned char> out;
    ogg_packet id, comments, code;
    vorbis_analysis_headerout(&dsp, &comment, &id, &comments, &code);
    ogg_stream_packetin(&stream, &id);
    ogg_stream_packetin(&stream, &comments);
    ogg_stream_packetin(&stream, &code);
    ogg_page page;
    while (ogg_stream_flush(&stream, &page) != 0)
        appendPage(out, page);
    int written = 0;
    bool ended = false;
    while (!ended) {
        const int count = std::min(4096, frames - written);
        if (count > 0) {
            float** buffer = vorbis_analysis_buffer(&dsp, count);
            for (int n = 0; n < count; ++n)
                buffer[0][n] = 0.3f * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency *
                                                                  (written + n) / kChainRate)) +
                               0.2f * noise(seed);
            vorbis_analysis_wrote(&dsp, count);
            written += count;
        } else {
            vorbis_analysis_wrote(&dsp, 0);
        }
        while (vorbis_analysis_blockout(&dsp, &block) == 1) {
            vorbis_analysis(&block, nullptr);
            vorbis_bitrate_addblock(&block);
            ogg_packet packet;
            while (vorbis_bitrate_flushpacket(&dsp, &packet) != 0) {
                ogg_stream_packetin(&stream, &packet);
                while (ogg_stream_pageout(&stream, &page) != 0) {
                    appendPage(out, page);
                    ended = ogg_page_eos(&page) != 0;
                }
            }
        }
    }
    ogg_stream_clear(&stream);
    vorbis_block_clear(&block);
    vorbis_dsp_clear(&dsp);
    vorbis_comment_clear(&comment);
    vorbis_info_clear(&info);
    return out;
}

// The frames libvorbisfile yields reading the file at `path` straight through.
std::int64_t framesReadThrough(const std::string& path) {
    OggVorbis_File file;
    if (ov_fopen(path.c_str(), &file) != 0)
        return -1;
    std::int64_t frames = 0;
    for (;;) {
        float** pcm = nullptr;
        int section = 0;
        const long got = ov_read_float(&file, &pcm, 4096, &section);
        if (got == OV_HOLE)
            continue;
        if (got <= 0)
            break;
        frames += got;
    }
    ov_clear(&file);
    return frames;
}

// The bytes this process has read so far (/proc/self/io's rchar).
long long bytesReadSoFar() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = -1;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return -1;
}

TEST(ChainedVorbisLengthTest, CountsEachLinkWithoutReadingTheChainThrough) {
    TempDir dir;
    const std::vector<int> lengths{40 * kChainRate, 45 * kChainRate + 17, 30 * kChainRate + 1000};
    std::vector<unsigned char> chain;
    std::int64_t expected = 0;
    for (std::size_t n = 0; n < lengths.size(); ++n) {
        const auto link = encodeLink(lengths[n], 330.0 + 110.0 * static_cast<double>(n), 0x5100 + static_cast<int>(n));
        const std::string alone = dir.file("link" + std::to_string(n) + ".ogg");
        writeBytes(alone, link);
        const std::int64_t frames = framesReadThrough(alone);
        ASSERT_GT(frames, 0);
        expected += frames;
        chain.insert(chain.end(), link.begin(), link.end());
    }
    const std::string path = dir.file("chain.ogg");
    writeBytes(path, chain);
    ASSERT_EQ(framesReadThrough(path), expected);   // the chain is every link, one after another

    const long long before = bytesReadSoFar();
    ASSERT_GE(before, 0);
    AudioFileDecoder::OpenError error = AudioFileDecoder::OpenError::none;
    const auto decoder = AudioFileDecoder::open(path, error);
    const long long read = bytesReadSoFar() - before;
    ASSERT_NE(decoder, nullptr);
    EXPECT_EQ(decoder->lengthFrames(), expected);
    EXPECT_EQ(decoder->numChannels(), 1);
    // Opening reads each link's headers and first and last pages, and what
    // libvorbisfile's search for the links reads, never the whole chain.
    EXPECT_LT(read, static_cast<long long>(chain.size())) << "of " << chain.size() << " bytes";
}

} // namespace
} // namespace quenlar::engine
