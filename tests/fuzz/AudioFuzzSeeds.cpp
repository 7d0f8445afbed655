/*
 * Builds small, real audio files in memory to seed the decoder fuzz programs. Float channels are
 * quantised by quantised, interleaved little-endian by interleavedLe and wrapped into WAV by
 * fmtChunk and riffWave; RF64, AIFF and the narrow-sample WAV lay out their own chunks. FLAC and
 * Ogg Vorbis go through JUCE's writer and libvorbisenc. Other formats go through the ffmpeg
 * command line in a per-process temporary folder. The writers that take channels read the frame
 * count from channels[0], so they need at least one channel, all of equal length.
 */
#include "tests/fuzz/AudioFuzzSeeds.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <vorbis/vorbisenc.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace quenlar::fuzz {
namespace {

// Appends the low `bytes` bytes of value, least significant first: 0x1234 with 2 bytes gives 34
// 12. Higher bytes are dropped.
void putLe(std::string& out, std::uint64_t value, int bytes) {
    for (int b = 0; b < bytes; ++b)
        out.push_back(static_cast<char>((value >> (8 * b)) & 0xFF));
}

// Same bytes as putLe, most significant first.
void putBe(std::string& out, std::uint64_t value, int bytes) {
    for (int b = bytes - 1; b >= 0; --b)
        out.push_back(static_cast<char>((value >> (8 * b)) & 0xFF));
}

// Scale is 2^(bits-1)-1, so at 16 bits 1.0 maps to 32767 and -1.0 to -32767. The clamp keeps any
// input inside that range. llround rounds halves away from zero, so 0.5 becomes 16384.
std::int64_t quantised(float sample, int bits) {
    const double scale = std::ldexp(1.0, bits - 1) - 1.0;
    return std::llround(std::clamp(static_cast<double>(sample), -1.0, 1.0) * scale);
}

// Interleaves frames: every channel of frame n comes before frame n+1. A negative sample cast to
// uint64 wraps, but putLe keeps only bits/8 low bytes, which leaves its two's complement form.
// Float samples are copied as their raw 4-byte pattern.
std::string interleavedLe(const std::vector<std::vector<float>>& channels, int bits, bool floatData) {
    std::string data;
    for (std::size_t n = 0; n < channels[0].size(); ++n)
        for (const auto& channel : channels) {
            if (floatData) {
                std::uint32_t word = 0;
                std::memcpy(&word, &channel[n], 4);
                putLe(data, word, 4);
            } else if (bits == 8) {
                data.push_back(static_cast<char>(quantised(channel[n], 8) + 128));
            } else {
                putLe(data, static_cast<std::uint64_t>(quantised(channel[n], bits)), bits / 8);
            }
        }
    return data;
}

// Returns the whole chunk, including its "fmt " id and size, 24 bytes in all. Byte rate is rate
// times blockAlign: 48000 Hz stereo 16-bit gives blockAlign 4 and 192000.
std::string fmtChunk(int tag, int channels, int rate, int blockAlign, int bits) {
    std::string fmt = "fmt ";
    putLe(fmt, 16, 4);
    putLe(fmt, static_cast<std::uint64_t>(tag), 2);
    putLe(fmt, static_cast<std::uint64_t>(channels), 2);
    putLe(fmt, static_cast<std::uint64_t>(rate), 4);
    putLe(fmt, static_cast<std::uint64_t>(rate) * static_cast<std::uint64_t>(blockAlign), 4);
    putLe(fmt, static_cast<std::uint64_t>(blockAlign), 2);
    putLe(fmt, static_cast<std::uint64_t>(bits), 2);
    return fmt;
}

std::string riffWave(const std::string& fmt, const std::string& data) {
    std::string out = "RIFF";
    // The RIFF size counts everything after it: "WAVE", the fmt chunk, the 8-byte data header and
    // the data.
    putLe(out, 4 + fmt.size() + 8 + data.size(), 4);
    out += "WAVE" + fmt + "data";
    putLe(out, data.size(), 4);
    return out + data;
}

} // namespace

std::vector<std::vector<float>> sineChannels(int channels, int frames, double rate) {
    std::vector<std::vector<float>> out(static_cast<std::size_t>(channels), std::vector<float>(frames));
    for (int c = 0; c < channels; ++c)
        for (int n = 0; n < frames; ++n)
            out[c][n] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * (440.0 + 220.0 * c) * n / rate));
    return out;
}

std::string wavBytes(const std::vector<std::vector<float>>& channels, int rate, int bits, bool floatData) {
    const int count = static_cast<int>(channels.size());
    // Tag 1 is integer PCM and 3 is float. blockAlign is one frame's bytes: stereo 24-bit gives 6.
    return riffWave(fmtChunk(floatData ? 3 : 1, count, rate, count * bits / 8, bits),
                    interleavedLe(channels, bits, floatData));
}

std::string rf64Bytes(const std::vector<std::vector<float>>& channels, int rate) {
    const int count = static_cast<int>(channels.size());
    const std::string data = interleavedLe(channels, 16, false);
    const std::string fmt = fmtChunk(1, count, rate, count * 2, 16);
    std::string out = "RF64";
    putLe(out, 0xFFFFFFFFu, 4);
    out += "WAVEds64";
    // The ds64 body is 28 bytes: RIFF size (8), data size (8), frame count (8) and a table length
    // of zero (4).
    putLe(out, 28, 4);
    // The real RIFF size: "WAVE", the 36-byte ds64 chunk, the fmt chunk, the data header and the
    // data.
    putLe(out, 4 + 36 + fmt.size() + 8 + data.size(), 8);
    putLe(out, data.size(), 8);
    putLe(out, channels[0].size(), 8);
    putLe(out, 0, 4);
    out += fmt + "data";
    putLe(out, 0xFFFFFFFFu, 4);
    return out + data;
}

std::string aiffBytes(const std::vector<std::vector<float>>& channels, int rate) {
    const int count = static_cast<int>(channels.size());
    std::string samples;
    for (std::size_t n = 0; n < channels[0].size(); ++n)
        for (const auto& channel : channels)
            putBe(samples, static_cast<std::uint64_t>(quantised(channel[n], 16)), 2);
    std::string comm = "COMM";
    // The COMM body is 18 bytes: channels (2), frames (4), bits (2) and the 10-byte rate.
    putBe(comm, 18, 4);
    putBe(comm, static_cast<std::uint64_t>(count), 2);
    putBe(comm, channels[0].size(), 4);
    putBe(comm, 16, 2);
    // The rate as an 80-bit extended number: exponent, then a 64-bit mantissa
    // with its leading one explicit.
    int exponent = 0;
    // frexp gives rate = m·2^e with m in [0.5, 1). The 80-bit form wants 1.x·2^(e-1), hence the
    // biased exponent 16383+e-1. m·2^64 then puts the leading one in bit 63. For 44100, e is 16,
    // so the exponent field is 16398.
    const double mantissa = std::frexp(static_cast<double>(rate), &exponent);
    putBe(comm, static_cast<std::uint64_t>(16383 + exponent - 1), 2);
    putBe(comm, static_cast<std::uint64_t>(std::ldexp(mantissa, 64)), 8);
    std::string ssnd = "SSND";
    putBe(ssnd, 8 + samples.size(), 4);
    // Offset and block size are both zero, which is why the SSND size is 8 plus the samples.
    putBe(ssnd, 0, 8);
    ssnd += samples;
    std::string out = "FORM";
    putBe(out, 4 + comm.size() + ssnd.size(), 4);
    return out + "AIFF" + comm + ssnd;
}

std::string wavNarrowBytes(const std::vector<std::vector<float>>& channels, int rate, int bits, bool muLaw) {
    const int count = static_cast<int>(channels.size());
    std::string data;
    for (std::size_t n = 0; n < channels[0].size(); ++n)
        for (const auto& channel : channels) {
            // Quantises to an unsigned 8-bit level, then clears the low 8-bits bits: at 4 bits,
            // 0xB7 becomes 0xB0. When muLaw is set, the level is stored unmasked and the header
            // declares tag 7 with 8 bits.
            const auto level = static_cast<std::uint8_t>(quantised(channel[n], 8) + 128);
            data.push_back(static_cast<char>(muLaw ? level : (level & ~((1u << (8 - bits)) - 1))));
        }
    // blockAlign is the channel count, one byte per sample.
    return riffWave(fmtChunk(muLaw ? 7 : 1, count, rate, count, muLaw ? 8 : bits), data);
}

std::string flacBytes(const std::vector<std::vector<float>>& channels, int rate) {
    juce::MemoryBlock block;
    {
        juce::FlacAudioFormat flac;
        auto* stream = new juce::MemoryOutputStream(block, false);
        std::unique_ptr<juce::AudioFormatWriter> writer(
            flac.createWriterFor(stream, rate, static_cast<unsigned>(channels.size()), 16, {}, 0));
        // On failure the writer has not taken the stream, so it is freed here. An empty string
        // means no seed.
        if (writer == nullptr) {
            delete stream;
            return {};
        }
        std::vector<const float*> pointers;
        for (const auto& channel : channels)
            pointers.push_back(channel.data());
        writer->writeFromFloatArrays(pointers.data(), static_cast<int>(pointers.size()),
                                     static_cast<int>(channels[0].size()));
    }
    return std::string(static_cast<const char*>(block.getData()), block.getSize());
}

std::string vorbisBytes(const std::vector<std::vector<float>>& channels, int rate, float quality) {
    std::string out;
    vorbis_info info;
    vorbis_info_init(&info);
    // A non-zero result means this rate, channel count or quality cannot be encoded, so no seed is
    // made.
    if (vorbis_encode_init_vbr(&info, static_cast<long>(channels.size()), rate, quality) != 0) {
        vorbis_info_clear(&info);
        return out;
    }
    vorbis_comment comment;
    vorbis_comment_init(&comment);
    vorbis_comment_add_tag(&comment, "ENCODER", "quenlar fuzz seed");
    vorbis_dsp_state dsp;
    vorbis_block block;
    vorbis_analysis_init(&dsp, &info);
    vorbis_block_init(&dsp, &block);
    ogg_stream_state stream;
    ogg_stream_init(&stream, 0x51AC);
    ogg_page page;
    const auto appendPage = [&] {
        out.append(reinterpret_cast<const char*>(page.header), static_cast<std::size_t>(page.header_len));
        out.append(reinterpret_cast<const char*>(page.body), static_cast<std::size_t>(page.body_len));
    };
    ogg_packet identification, comments, codebooks;
    // The three header packets are flushed onto their own pages, so audio starts on a fresh page.
    vorbis_analysis_headerout(&dsp, &comment, &identification, &comments, &codebooks);
    ogg_stream_packetin(&stream, &identification);
    ogg_stream_packetin(&stream, &comments);
    ogg_stream_packetin(&stream, &codebooks);
    while (ogg_stream_flush(&stream, &page) != 0)
        appendPage();

    const int frames = static_cast<int>(channels[0].size());
    float** buffer = vorbis_analysis_buffer(&dsp, frames);
    for (std::size_t c = 0; c < channels.size(); ++c)
        std::copy(channels[c].begin(), channels[c].end(), buffer[c]);
    // The second call, with zero frames, marks the end of the stream so the encoder emits its
    // final blocks.
    vorbis_analysis_wrote(&dsp, frames);
    vorbis_analysis_wrote(&dsp, 0);
    ogg_packet packet;
    // Each analysed block may yield several packets. pageout emits only full pages.
    while (vorbis_analysis_blockout(&dsp, &block) == 1) {
        vorbis_analysis(&block, nullptr);
        vorbis_bitrate_addblock(&block);
        while (vorbis_bitrate_flushpacket(&dsp, &packet) != 0) {
            ogg_stream_packetin(&stream, &packet);
            while (ogg_stream_pageout(&stream, &page) != 0)
                appendPage();
        }
    }
    // The final flush writes the last partial page.
    while (ogg_stream_flush(&stream, &page) != 0)
        appendPage();
    ogg_stream_clear(&stream);
    vorbis_block_clear(&block);
    vorbis_dsp_clear(&dsp);
    vorbis_comment_clear(&comment);
    vorbis_info_clear(&info);
    return out;
}

std::string ffmpegConverted(const std::string& wav, const std::vector<std::string>& arguments,
                            const std::string& extension) {
    // The folder is named by process id so concurrent fuzz processes do not collide. It is removed
    // at the end whatever the outcome.
    const auto folder = std::filesystem::temp_directory_path() / ("qnl-fuzz-seed-" + std::to_string(::getpid()));
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    const auto source = folder / "source.wav";
    const auto target = folder / ("seed." + extension);
    std::ofstream(source, std::ios::binary) << wav;
    std::string command = "ffmpeg -nostdin -loglevel quiet -y -i '" + source.string() + "'";
    // Arguments are appended unquoted, so one entry may carry several options. Only the paths are
    // single-quoted.
    for (const std::string& argument : arguments)
        command += " " + argument;
    command += " '" + target.string() + "' </dev/null >/dev/null 2>&1";
    std::string bytes;
    // A non-zero status, from a missing ffmpeg or a failed conversion, leaves bytes empty.
    if (std::system(command.c_str()) == 0) {
        std::ifstream in(target, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::filesystem::remove_all(folder, ignored);
    return bytes;
}

} // namespace quenlar::fuzz
